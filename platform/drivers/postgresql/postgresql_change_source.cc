/*
 * Watches a PostgreSQL database for the loader, either by LISTEN on a connection of its own or,
 * when no channel is given, by handing the work to a token poll. The watch loop waits on fd() for
 * at most wait(), then calls Check(), which connects, reads notifications or tests the connection,
 * and returns what happened as events. An exception inside Check() ends in Lose(), which drops the
 * connection, so a null conn_ is the state that makes the next Check() connect again.
 */
#include "platform/drivers/postgresql/postgresql_change_source.h"

#include <libpq-fe.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/automation_error.h"
#include "platform/drivers/common/driver_text.h"
#include "platform/drivers/postgresql/postgresql_driver.h"

namespace tarnwick {
namespace {

constexpr const char* kApplicationName = "tarnwick watcher";

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultClearer>;

// LISTEN on one connection of its own.
class ListeningSource final : public ChangeSource {
 public:
  ListeningSource(std::vector<std::pair<std::string, std::string>> params, WatchSpec spec)
      : params_(std::move(params)), spec_(std::move(spec)),
        backoff_(std::chrono::milliseconds(100), std::chrono::seconds(5)) {
    // PostgreSQLConnectParams always adds fallback_application_name, so the new name takes effect
    // unless the connection string sets Application Name, which libpq prefers to the fallback.
    for (auto& [k, v] : params_) {
      if (k == "password") password_ = v;
      // Told apart from the loaders' sessions in pg_stat_activity.
      if (k == "fallback_application_name") v = kApplicationName;
    }
  }

  // The descriptor is -1 while disconnected and may differ after a reconnect, so a value kept from
  // before a Check() can be stale.
  int fd() const override { return conn_ ? PQsocket(conn_.get()) : -1; }
  // Before the first connection lost_wait_ is zero, so the first attempt is due at once.
  std::chrono::milliseconds wait() const override { return conn_ ? spec_.interval : lost_wait_; }

  std::vector<ChangeEvent> Check(bool woken) override {
    std::vector<ChangeEvent> events;
    try {
      if (!conn_) {
        Connect();
        // Reached only after LISTEN has succeeded: a server that accepts the login but refuses a
        // later command keeps lengthening the wait.
        backoff_.Reset();
        // A first connection that succeeds gives no event; kRegained follows only a reported loss.
        if (lost_) events.push_back({ChangeEvent::Kind::kRegained, {}});
        lost_ = false;
        return events;
      }
      bool changed = false;
      if (woken) {
        if (PQconsumeInput(conn_.get()) == 0 || PQstatus(conn_.get()) != CONNECTION_OK) throw Failure();
      } else {
        One("SELECT 1");  // the interval: the connection's health
      }
      // Notifications that came with any answer, not only on a wake-up:
      // the socket is not readable again for those libpq already holds.
      while (PGnotify* n = PQnotifies(conn_.get())) {
        changed = true;
        PQfreemem(n);
      }
      // Several notifications read in one pass make a single kChanged.
      if (changed) events.push_back({ChangeEvent::Kind::kChanged, {}});
    } catch (const std::exception& e) {
      Lose(events, e.what());
    }
    return events;
  }

 private:
  // The connection's own message, password scrubbed.
  std::runtime_error Failure() const {
    std::string message = conn_ ? PQerrorMessage(conn_.get()) : "";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    return std::runtime_error(Scrub(message.empty() ? "the connection was lost" : message, password_));
  }

  void Connect() {
    // The arrays borrow their pointers from params_, which must stay unchanged until the connect
    // call returns; the null entries end them for libpq.
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : params_) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // Blocking, bounded by the connect timeout the parameters always hold.
    conn_.reset(PQconnectdbParams(keys.data(), values.data(), 0));
    if (!conn_) throw std::runtime_error("out of memory");
    if (PQstatus(conn_.get()) != CONNECTION_OK) throw Failure();
    Run("SET default_transaction_read_only = on; SET statement_timeout = 10000");
    // libpq allocates the quoted name, hence PQfreemem. Quoting keeps case: channel Orders becomes
    // LISTEN "Orders", which a plain NOTIFY orders does not reach.
    std::unique_ptr<char, decltype(&PQfreemem)> quoted(
        PQescapeIdentifier(conn_.get(), spec_.channel.data(), spec_.channel.size()), &PQfreemem);
    if (!quoted) throw Failure();
    Run("LISTEN " + std::string(quoted.get()));
  }

  Result Exec(const std::string& sql, ExecStatusType wanted) {
    Result r(PQexec(conn_.get(), sql.c_str()));
    if (!r || PQresultStatus(r.get()) != wanted) throw Failure();
    return r;
  }
  void Run(const std::string& sql) { Exec(sql, PGRES_COMMAND_OK); }
  std::string One(const std::string& sql) {
    const Result r = Exec(sql, PGRES_TUPLES_OK);
    if (PQntuples(r.get()) != 1 || PQnfields(r.get()) != 1) throw std::runtime_error("unexpected answer");
    return PQgetvalue(r.get(), 0, 0);
  }

  // The wait grows on each failed attempt, while only the first failure since the last good
  // connection adds kLost.
  void Lose(std::vector<ChangeEvent>& events, const std::string& why) {
    conn_.reset();
    lost_wait_ = backoff_.Next();
    if (lost_) return;  // said once, until it is back
    lost_ = true;
    events.push_back({ChangeEvent::Kind::kLost, why});
  }

  std::vector<std::pair<std::string, std::string>> params_;
  WatchSpec spec_;
  std::string password_;
  Backoff backoff_;
  std::chrono::milliseconds lost_wait_{};
  std::unique_ptr<PGconn, ConnCloser> conn_;
  bool lost_ = false;
};

}  // namespace

void RegisterPostgreSQLChangeSource(ChangeSources& sources) {
  sources.Register("PostgreSQL", [](std::string_view raw, const ConnectionString& parsed, const WatchSpec& spec,
                                    TokenSessionOpener open) -> std::unique_ptr<ChangeSource> {
    if (spec.channel.empty()) return std::make_unique<TokenPollSource>(std::move(open), spec.interval);
    // A URI arrives unparsed, so it has no pairs; otherwise the empty view makes
    // PostgreSQLConnectParams use the parsed pairs.
    const bool is_uri = parsed.pairs().empty() && raw.find("://") != std::string_view::npos;
    return std::make_unique<ListeningSource>(PostgreSQLConnectParams(is_uri ? raw : std::string_view{}, parsed), spec);
  });
}

}  // namespace tarnwick
