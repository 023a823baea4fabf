#include "platform/drivers/sqlite/sqlite_change_source.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "platform/base/automation_error.h"

namespace tarnwick {
namespace {

constexpr std::uint32_t kFolderEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM;

class SQLiteChangeSource final : public ChangeSource {
 public:
  SQLiteChangeSource(const std::string& path, std::chrono::milliseconds interval, TokenSessionOpener open)
      : interval_(interval), poll_(std::move(open)) {
    // As the driver opens it: a name starting "file:" is a relative file.
    const std::string name = path.rfind("file:", 0) == 0 ? "./" + path : path;
    const std::size_t slash = name.rfind('/');
    folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    base_ = slash == std::string::npos ? name : name.substr(slash + 1);
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) throw std::runtime_error(std::string("inotify: ") + std::strerror(errno));
  }
  ~SQLiteChangeSource() override { ::close(inotify_); }

  int fd() const override { return inotify_; }
  std::chrono::milliseconds wait() const override {
    std::chrono::milliseconds wait = !watching_ ? kRewatch : poll_.lost() ? poll_.lost_wait() : interval_;
    if (recheck_ < std::size(kRechecks))
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                std::max(Clock::duration::zero(), recheck_at_ - Clock::now())));
    return wait;
  }

  std::vector<ChangeEvent> Check(bool woken) override {
    if (woken) {
      if (!DrainEvents()) return {};
      // A writer's frames reach the file before its commit is visible (the
      // -wal's index is in the -shm, which changes without an event), so
      // the token is read again a few times after each write.
      recheck_ = 0;
      recheck_at_ = Clock::now() + kRechecks[0];
    } else if (recheck_ < std::size(kRechecks) && Clock::now() >= recheck_at_) {
      if (++recheck_ < std::size(kRechecks)) recheck_at_ = Clock::now() + kRechecks[recheck_];
    }
    std::vector<ChangeEvent> events;
    if (!watching_) Watch(events);
    poll_.Look(events);
    // A change seen ends the rechecks: the next write starts them again.
    for (const ChangeEvent& e : events)
      if (e.kind != ChangeEvent::Kind::kLost) recheck_ = std::size(kRechecks);
    return events;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kRewatch{1000};
  // After a write: when the token is read again (each from the last).
  static constexpr std::chrono::milliseconds kRechecks[] = {std::chrono::milliseconds(10), std::chrono::milliseconds(50),
                                                            std::chrono::milliseconds(250), std::chrono::milliseconds(1000)};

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
        if (e->mask & IN_IGNORED) watching_ = false;  // the folder itself went away
        if (e->len == 0) continue;
        const std::string_view name(e->name);
        if (name == base_ || (name.size() == base_.size() + 4 && name.starts_with(base_) && name.ends_with("-wal")))
          relevant = true;
      }
    }
    return relevant;
  }

  // A folder that cannot be watched leaves the interval to see changes.
  void Watch(std::vector<ChangeEvent>& events) {
    if (::inotify_add_watch(inotify_, folder_.c_str(), kFolderEvents) >= 0) {
      watching_ = true;
      return;
    }
    if (!told_unwatched_)
      events.push_back({ChangeEvent::Kind::kLost, std::string("the database's folder cannot be watched (") +
                                                      std::strerror(errno) + "); looking at its token only"});
    told_unwatched_ = true;
  }

  std::string folder_, base_;
  std::chrono::milliseconds interval_;
  TokenPoll poll_;
  int inotify_ = -1;
  bool watching_ = false;
  bool told_unwatched_ = false;
  std::size_t recheck_ = std::size(kRechecks);  // the next of kRechecks; none after the last
  Clock::time_point recheck_at_{};
};

}  // namespace

void RegisterSQLiteChangeSource(ChangeSources& sources) {
  sources.Register("SQLite", [](std::string_view, const ConnectionString& parsed, const WatchSpec& spec,
                                TokenSessionOpener open) {
    auto path = parsed.GetAny({"Data Source", "Database", "DataSource"});
    if (!path || path->empty())
      throw AutomationError(hresult::kInvalidArg, source::kSQLite, "The connection string names no database (Data Source=...).");
    return std::unique_ptr<ChangeSource>(std::make_unique<SQLiteChangeSource>(*path, spec.interval, std::move(open)));
  });
}

}  // namespace tarnwick
