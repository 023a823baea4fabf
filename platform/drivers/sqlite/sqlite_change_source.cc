#include "platform/drivers/sqlite/sqlite_change_source.h"

#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "platform/base/automation_error.h"

namespace tarnwick {
namespace {

constexpr std::chrono::milliseconds kBusyRetry{100};
constexpr std::uint32_t kFolderEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM;

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

class SQLiteChangeSource final : public ChangeSource {
 public:
  SQLiteChangeSource(std::string path, std::chrono::milliseconds interval)
      : interval_(interval), backoff_(std::chrono::milliseconds(100), std::chrono::seconds(5)) {
    // As the driver opens it: a name starting "file:" is a relative file.
    path_ = path.rfind("file:", 0) == 0 ? "./" + path : std::move(path);
    const std::size_t slash = path_.rfind('/');
    folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    base_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  }
  ~SQLiteChangeSource() override {
    if (inotify_ >= 0) ::close(inotify_);
  }

  int fd() const override { return inotify_; }
  std::chrono::milliseconds wait() const override {
    if (retry_soon_) return kBusyRetry;
    if (lost_) return lost_wait_;
    return interval_;
  }

  std::vector<ChangeEvent> Check(bool woken) override {
    if (woken && !DrainEvents()) return {};
    std::vector<ChangeEvent> events;
    try {
      Look(events);
    } catch (const std::exception& e) {
      Lose(events, e.what());
    }
    return events;
  }

 private:
  // Reads every queued event; true when one is about the file or its -wal
  // (or events were dropped, so one may have been).
  bool DrainEvents() {
    bool relevant = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & (IN_Q_OVERFLOW | IN_IGNORED)) relevant = true;
        if (e->mask & IN_IGNORED) watching_ = false;  // the folder went away
        if (e->len == 0) continue;
        const std::string_view name(e->name);
        if (name == base_ || (name.size() == base_.size() + 4 && name.starts_with(base_) && name.ends_with("-wal")))
          relevant = true;
      }
    }
    return relevant;
  }

  void Look(std::vector<ChangeEvent>& events) {
    retry_soon_ = false;
    if (!watching_) Watch();
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) throw std::runtime_error("the database file cannot be found");
    const Identity now{st.st_dev, st.st_ino};
    const bool replaced = db_ && now != identity_;
    if (!db_ || replaced) Open(now);
    const std::optional<std::int64_t> version = DataVersion();
    if (!version) {
      retry_soon_ = true;  // a writer holds the file: look again shortly
      return;
    }
    if (lost_) {
      lost_ = false;
      backoff_.Reset();
      events.push_back({ChangeEvent::Kind::kRegained, {}});
    } else if (seen_ && (replaced || *version != version_)) {
      events.push_back({ChangeEvent::Kind::kChanged, {}});
    }
    seen_ = true;
    version_ = *version;
  }

  void Watch() {
    if (inotify_ < 0) {
      inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (inotify_ < 0) throw std::runtime_error(std::string("inotify: ") + std::strerror(errno));
    }
    if (::inotify_add_watch(inotify_, folder_.c_str(), kFolderEvents) < 0)
      throw std::runtime_error(std::string("the database's folder cannot be watched: ") + std::strerror(errno));
    watching_ = true;
  }

  void Open(const Identity& identity) {
    stmt_.reset();
    db_.reset();
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<sqlite3, DbCloser> db(raw);
    if (rc != SQLITE_OK) throw std::runtime_error(std::string("cannot open the database: ") + sqlite3_errstr(rc));
    sqlite3_busy_timeout(db.get(), 200);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db.get(), "PRAGMA data_version", -1, &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("cannot read the database: ") + sqlite3_errmsg(db.get()));
    stmt_.reset(stmt);
    db_ = std::move(db);
    identity_ = identity;
  }

  // The connection's data version; nullopt while the file is locked.
  std::optional<std::int64_t> DataVersion() {
    const int rc = sqlite3_step(stmt_.get());
    std::optional<std::int64_t> version;
    if (rc == SQLITE_ROW) version = sqlite3_column_int64(stmt_.get(), 0);
    sqlite3_reset(stmt_.get());
    if (rc == SQLITE_ROW) return version;
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return std::nullopt;
    throw std::runtime_error(std::string("cannot read the database: ") + sqlite3_errstr(rc));
  }

  void Lose(std::vector<ChangeEvent>& events, const std::string& why) {
    stmt_.reset();
    db_.reset();
    lost_wait_ = backoff_.Next();
    if (lost_) return;  // said once
    lost_ = true;
    events.push_back({ChangeEvent::Kind::kLost, why});
  }

  std::string path_, folder_, base_;
  std::chrono::milliseconds interval_;
  Backoff backoff_;
  std::chrono::milliseconds lost_wait_{};
  int inotify_ = -1;
  bool watching_ = false;
  std::unique_ptr<sqlite3, DbCloser> db_;
  std::unique_ptr<sqlite3_stmt, StmtFinalizer> stmt_;
  Identity identity_;
  std::int64_t version_ = 0;
  bool seen_ = false;       // a token has been read
  bool lost_ = false;
  bool retry_soon_ = false;
};

}  // namespace

void RegisterSQLiteChangeSource(ChangeSources& sources) {
  sources.Register("SQLite", [](std::string_view, const ConnectionString& parsed, const WatchSpec& spec) {
    auto path = parsed.GetAny({"Data Source", "Database", "DataSource"});
    if (!path || path->empty())
      throw AutomationError(hresult::kInvalidArg, source::kSQLite, "The connection string names no database (Data Source=...).");
    return std::unique_ptr<ChangeSource>(std::make_unique<SQLiteChangeSource>(*path, spec.interval));
  });
}

}  // namespace tarnwick
