// Every query has a time limit and can be stopped: the Command Timeout key,
// a query past its limit (0x80040E31, "query timeout"), an interrupt from
// another thread and a stop of all queries (0x80040E4E), through the SQLite
// provider and the data-access layer; and a PostgreSQL peer that accepts the
// connection and then never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/base/automation_error.h"
#include "platform/data/provider_data_access.h"
#include "platform/data/query_limits.h"
#include "platform/drivers/builtin/builtin_drivers.h"
#include "platform/ipc/unique_fd.h"
#include "tests/support/sample_database.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Counts to a billion: minutes of work, far past any limit below.
constexpr const char* kEndless =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000000) SELECT max(i) FROM n";

TEST(QueryTimeoutKey, ReadsWholeSecondsWithinBoundsAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<std::chrono::seconds> want;  // nullopt: refused
  };
  const Case cases[] = {
      {"Data Source=x", kDefaultQueryTimeout},
      {"Data Source=x;Command Timeout=5", 5s},
      {"Data Source=x;command timeout = 3600", 3600s},
      {"Data Source=x;Command Timeout=0", std::nullopt},
      {"Data Source=x;Command Timeout=3601", std::nullopt},
      {"Data Source=x;Command Timeout=-1", std::nullopt},
      {"Data Source=x;Command Timeout=1.5", std::nullopt},
      {"Data Source=x;Command Timeout=", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ConnectionString parsed = ConnectionString::Parse(c.text);
    if (c.want) {
      EXPECT_EQ(QueryTimeoutOf(parsed), *c.want);
      continue;
    }
    try {
      QueryTimeoutOf(parsed);
      ADD_FAILURE() << "accepted";
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), hresult::kInvalidArg);
      EXPECT_NE(e.description().find("Command Timeout"), std::string::npos) << e.description();
    }
  }
  // After a password the key may be the rest of it: not named.
  try {
    QueryTimeoutOf(ConnectionString::Parse("Data Source=x;Password=a;Command Timeout=zz"));
    ADD_FAILURE() << "accepted";
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.description().find("Command Timeout"), std::string::npos) << e.description();
  }
}

class SQLiteQueryLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() / ("tarnwick-limits-" + std::to_string(::getpid()) + ".db");
    std::filesystem::remove(path_);
    testing::CreateSqliteDatabase(path_.string(), "CREATE TABLE T(a); INSERT INTO T VALUES (1);");
  }
  void TearDown() override { std::filesystem::remove(path_); }

  std::shared_ptr<Connection> Open(const std::string& extra) {
    auto c = data_.CreateConnection();
    c->Open("Data Source=" + path_.string() + extra, "", "", adConnectUnspecified);
    return c;
  }
  // Runs `sql` and returns its error; fails the test if there is none.
  static AutomationError ErrorOf(Connection& c, const char* sql) {
    try {
      c.Execute(sql);
    } catch (const AutomationError& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    return AutomationError(0, "", "");
  }

  std::filesystem::path path_;
  ProviderDataAccess data_{std::make_shared<ProviderRegistry>(BuiltinProviders())};
};

TEST_F(SQLiteQueryLimits, AQueryPastItsLimitFailsAsAQueryTimeout) {
  auto c = Open(";Command Timeout=1");
  const auto start = std::chrono::steady_clock::now();
  const AutomationError e = ErrorOf(*c, kEndless);
  EXPECT_EQ(e.number(), hresult::kQueryTimeout) << e.description();
  EXPECT_NE(e.description().find("query timeout"), std::string::npos) << e.description();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // wide: the query alone runs minutes
  // A short query on a fresh statement still runs: the limit is per query.
  EXPECT_EQ(c->Execute("SELECT a FROM T")->row_count(), 1u);
}

// A writer on a connection of its own holds the database's lock (rollback
// journal: an exclusive transaction keeps readers out). A load waits for it
// within its query limit, and fails as a timeout only past that limit.
TEST_F(SQLiteQueryLimits, ALockedDatabaseIsWaitedForWithinTheQueryLimit) {
  struct Case {
    const char* what;
    std::chrono::milliseconds held;
    const char* extra;
    bool loads;
  };
  const Case cases[] = {
      {"a lock released soon", 400ms, "", true},
      {"a lock held past the limit", 3000ms, ";Command Timeout=1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = Open(c.extra);
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(path_.string().c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE; INSERT INTO T VALUES (2);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::thread release([&] {
      std::this_thread::sleep_for(c.held);
      sqlite3_exec(writer, "ROLLBACK;", nullptr, nullptr, nullptr);
    });
    const auto start = std::chrono::steady_clock::now();
    if (c.loads) {
      try {
        EXPECT_EQ(conn->Execute("SELECT a FROM T")->row_count(), 1u);
      } catch (const AutomationError& e) {
        ADD_FAILURE() << "the load did not wait for the lock: " << e.description();
      }
      EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms) << "it waited for the writer";
    } else {
      const AutomationError e = ErrorOf(*conn, "SELECT a FROM T");
      EXPECT_EQ(e.number(), hresult::kQueryTimeout) << e.description();
      EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << "it waited until its limit";
    }
    release.join();
    sqlite3_close(writer);
  }
}

TEST_F(SQLiteQueryLimits, AnInterruptFromAnotherThreadStopsTheRunningQueryAndLaterOnes) {
  auto c = Open("");  // the default limit (30 s) is far off
  std::thread interrupter([c] {
    std::this_thread::sleep_for(200ms);  // not an ordering hope: any moment during the query will do
    c->Interrupt();
  });
  const AutomationError e = ErrorOf(*c, kEndless);
  interrupter.join();
  EXPECT_EQ(e.number(), hresult::kCancelled) << e.description();
  EXPECT_EQ(ErrorOf(*c, "SELECT a FROM T").number(), hresult::kCancelled);
}

// A TCP listener on loopback that accepts and then says nothing; with
// `startup`, it answers the start-up (authentication ok, ready) and then
// says nothing more.
class SilentPeer {
 public:
  explicit SilentPeer(bool startup) : startup_(startup) {
    listener_ = bus::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SilentPeer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void Serve() {
    const bus::UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) return;
    if (startup_) {
      char buffer[1024];
      if (::read(peer.get(), buffer, sizeof buffer) <= 0) return;  // the start-up packet
      // AuthenticationOk, then ReadyForQuery (idle).
      const unsigned char reply[] = {'R', 0, 0, 0, 8, 0, 0, 0, 0, 'Z', 0, 0, 0, 5, 'I'};
      if (::write(peer.get(), reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) return;
    }
    // Holds the connection until the client closes it or the test ends.
    char byte;
    while (::read(peer.get(), &byte, 1) > 0) {
    }
  }

  bool startup_;
  bus::UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
};

TEST(PostgreSQLSilentPeer, ConnectingAndQueryingFailWithinTheirLimits) {
  struct Case {
    const char* label;
    bool startup;
    const char* extra;
  };
  const Case cases[] = {
      {"accepts and never answers", false, "Connect Timeout=2"},
      {"answers the start-up, then nothing", true, "Command Timeout=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SilentPeer peer(c.startup);
    ProviderRegistry registry = BuiltinProviders();
    const std::string cs = "Provider=PostgreSQL;Host=127.0.0.1;Port=" + std::to_string(peer.port()) +
                           ";Database=x;User ID=u;SSL Mode=disable;" + c.extra;
    const auto start = std::chrono::steady_clock::now();
    try {
      registry.Connect(cs);
      ADD_FAILURE() << "connected";
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), hresult::kQueryTimeout) << e.description();
      EXPECT_NE(e.description().find("query timeout"), std::string::npos) << e.description();
    }
    // Wide: before, the first case took the 15 s default and the second never ended.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);
  }
}

}  // namespace
}  // namespace tarnwick
