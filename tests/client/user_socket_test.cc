// The client library where no session bus exists: it starts the user's
// server at its private socket and serves the same objects, events, errors
// and record sets as over the bus; two clients starting at once share one
// server; a place that others could reach is refused; and when neither way
// works the error says what to do. Each test has its own runtime folder
// (XDG_RUNTIME_DIR) and no DBUS_SESSION_BUS_ADDRESS.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error_numbers.h"
#include "tarnwick/client.h"
#include "tests/support/private_bus.h"
#include "tests/support/processes.h"
#include "tests/support/sample_database.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using tarnwick::client::Route;
using tarnwick::client::Session;
using tarnwick::client::Transport;

// The pid at the other end of a connected socket (0 when unknown).
pid_t PeerPid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : 0;
}

// The rows of `sql` as "a|b" lines, read straight from the database.
std::vector<std::string> DirectQuery(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW)
      rows.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "|" +
                     reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  sqlite3_finalize(st);
  sqlite3_close(h);
  return rows;
}

class UserSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/tarnwick-usock-test-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    runtime_ = dir_ + "/run";
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    db_ = dir_ + "/lookup.db";
    CreateLookupDatabase(db_);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("TARNWICK_ROUTE");
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("TARNWICK_SERVER", TARNWICK_SERVER_PATH, 1);
  }

  void TearDown() override {
    // A server a failed test left behind: ended by its pid.
    if (const pid_t pid = ListeningServer()) {
      ::kill(pid, SIGTERM);
      Ended(pid, 10s);
    }
    std::error_code ec;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Socket() const { return runtime_ + "/tarnwick/socket"; }

  // The pid of the server listening on the user's socket, 0 when none.
  pid_t ListeningServer() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string path = Socket();
    if (path.size() >= sizeof sa.sun_path) return 0;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    pid_t pid = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) pid = PeerPid(fd);
    ::close(fd);
    return pid;
  }

  std::string ConnectionString() const { return "Data Source=" + db_; }

  template <typename F>
  static std::optional<client::AutomationError> ErrorOf(F f) {
    try {
      f();
    } catch (const client::AutomationError& e) {
      return e;
    }
    return std::nullopt;
  }

  std::string dir_, runtime_, db_;
};

TEST_F(UserSocketTest, StartsTheServerAndServesListsEventsAndErrorsAsOverTheBus) {
  auto s = Session::Connect();
  EXPECT_EQ(s.CurrentTransport(), Transport::kUserSocket);
  EXPECT_EQ(ListeningServer(), 0) << "nothing is started before the first object";
  auto db = s.CreateObject();
  EXPECT_TRUE(db->Direct());
  std::vector<std::string> events;
  db->OnDataSourceReady([&](const std::string& name) { events.push_back("DataSourceReady " + name); });
  db->OnReady([&] { events.push_back("Ready"); });
  db->Init(0);
  db->AddComboList(ConnectionString(), "Countries", "name", "code");
  ASSERT_TRUE(s.RunUntil([&] { return !events.empty() && events.back() == "Ready"; }, 20s));
  EXPECT_EQ(events, (std::vector<std::string>{"DataSourceReady Countries", "Ready"}));

  auto rs = db->ComboList("Countries");
  ASSERT_TRUE(rs);
  std::vector<std::string> rows;
  for (auto row : *rs) rows.push_back(row["name"].ToString() + "|" + row["code"].ToString());
  EXPECT_EQ(rows, DirectQuery(db_, "SELECT name, code FROM Countries"));
  ASSERT_EQ(rows.size(), 3u);

  // A database's error reaches the caller as it does over the bus.
  db->AddComboList(ConnectionString(), "Missing", "name", "code");
  const auto error = ErrorOf([&] { db->ComboList("Missing"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(static_cast<std::uint32_t>(error->number()), 0x80040E37u);
  EXPECT_EQ(error->source(), "Tarnwick.SQLite");
  EXPECT_NE(error->description().find("Missing"), std::string::npos) << error->description();

  // Started detached: its own session, not this process's child.
  const pid_t server = PeerPid(s.Fd());
  ASSERT_GT(server, 0);
  EXPECT_EQ(::getsid(server), server);
  EXPECT_NE(::getsid(server), ::getsid(0));
  struct stat st {};
  ASSERT_EQ(::lstat(Socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);

  // Ends when its last object is released, as under the bus.
  db.reset();
  EXPECT_TRUE(Ended(server, 20s));
  EXPECT_FALSE(std::filesystem::exists(Socket()));
  // And the next object starts a new one.
  auto again = s.CreateObject();
  const pid_t second = PeerPid(s.Fd());
  EXPECT_GT(second, 0);
  EXPECT_NE(second, server);
}

TEST_F(UserSocketTest, TheServerLogsBesideTheSocketAndKeepsOneOlderLog) {
  ASSERT_EQ(::mkdir((runtime_ + "/tarnwick").c_str(), 0700), 0);
  const std::string log = runtime_ + "/tarnwick/server.log";
  std::ofstream(log) << std::string(2 << 20, 'x');
  {
    auto s = Session::Connect();
    auto db = s.CreateObject();
    db->Init(0);
  }
  EXPECT_EQ(std::filesystem::file_size(log + ".1"), std::uintmax_t{2} << 20);
  // The new log holds this server's start (its logger writes from a thread
  // of its own, so the line may come a moment after the first answer).
  std::string text;
  for (int i = 0; i < 250 && text.find("tarnwick-server: started") == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(log);
    text.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(text.find("tarnwick-server: started"), std::string::npos) << text.substr(0, 200);
  EXPECT_LT(text.size(), 4096u);
}

TEST_F(UserSocketTest, TwoClientsStartingAtOnceShareOneServer) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Both children wait on the same pipe; closing it lets both go at once.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    ReportPipe first, second;
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    auto client = [&](ReportPipe& report) {
      return [&, gate_fd = gate[0], release_fd = release[0]] {
        ::close(gate[1]);
        ::close(release[1]);
        char c;
        while (::read(gate_fd, &c, 1) > 0) {
        }
        try {
          auto s = Session::Connect();
          auto db = s.CreateObject();
          db->Init(0);
          db->AddComboList(ConnectionString(), "Units", "label", "id");
          auto rs = db->ComboList("Units");
          report.Write(std::to_string(PeerPid(s.Fd())) + " " + std::to_string(rs ? rs->RecordCount() : -1));
          // Keeps its object until both have reported.
          while (::read(release_fd, &c, 1) > 0) {
          }
        } catch (const client::AutomationError& e) {
          report.Write("error " + e.description());
          return 1;
        }
        return 0;
      };
    };
    ChildProcess a(client(first)), b(client(second));
    first.CloseWriteEnd();
    second.CloseWriteEnd();
    ::close(gate[0]);
    ::close(release[0]);
    ::close(gate[1]);  // go
    const auto from_a = first.ReadLine(30s), from_b = second.ReadLine(30s);
    ::close(release[1]);
    ASSERT_TRUE(from_a && from_b);
    EXPECT_EQ(*from_a, *from_b) << "both must reach one server and read the same list";
    EXPECT_EQ(from_a->substr(from_a->find(' ') + 1), "2");
    EXPECT_EQ(a.Wait(30s), 0);
    EXPECT_EQ(b.Wait(30s), 0);
    const pid_t server = std::stoi(*from_a);
    EXPECT_TRUE(Ended(server, 20s));
  }
}

TEST_F(UserSocketTest, RefusesAPlaceOtherUsersCouldReach) {
  struct Case {
    const char* what;
    std::function<void(const std::string& runtime)> spoil;
    std::string named;  // the path the message must name, under the runtime folder
  };
  const std::vector<Case> cases = {
      {"a folder others may enter", [](const std::string& r) { ::mkdir((r + "/tarnwick").c_str(), 0755); ::chmod((r + "/tarnwick").c_str(), 0755); }, "/tarnwick"},
      {"a symbolic link in place of the folder",
       [this](const std::string& r) {
         ::mkdir((dir_ + "/elsewhere").c_str(), 0700);
         ::symlink((dir_ + "/elsewhere").c_str(), (r + "/tarnwick").c_str());
       },
       "/tarnwick"},
      {"a file in place of the socket",
       [](const std::string& r) {
         ::mkdir((r + "/tarnwick").c_str(), 0700);
         std::ofstream(r + "/tarnwick/socket") << "x";
       },
       "/tarnwick/socket"},
      {"a runtime folder others may enter", [](const std::string& r) { ::chmod(r.c_str(), 0755); }, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string runtime = dir_ + "/run" + std::to_string(i);
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    c.spoil(runtime);
    auto s = Session::Connect();
    const auto error = ErrorOf([&] { s.CreateObject(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(static_cast<std::uint32_t>(error->number()), 0x80070005u);
    EXPECT_NE(error->description().find("Refusing " + runtime + c.named + ":"), std::string::npos)
        << error->description();
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/elsewhere/socket")) << "nothing made through the link";
  }
  if (::geteuid() == 0) {
    // Root can make a folder of another user's.
    SCOPED_TRACE("a folder of another user");
    const std::string runtime = dir_ + "/run-other";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((runtime + "/tarnwick").c_str(), 0700), 0);
    ASSERT_EQ(::chown((runtime + "/tarnwick").c_str(), 65534, 65534), 0);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    auto s = Session::Connect();
    const auto error = ErrorOf([&] { s.CreateObject(); });
    ASSERT_TRUE(error);
    EXPECT_NE(error->description().find("owned by user id 65534"), std::string::npos) << error->description();
  }
}

TEST_F(UserSocketTest, TheServerClosesAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto s = Session::Connect();
  auto db = s.CreateObject();  // the server runs, held by this object
  // Opened up on purpose, so that only the server's own check stands.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(runtime_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((runtime_ + "/tarnwick").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(Socket().c_str(), 0666), 0);
  ReportPipe report;
  ChildProcess other([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, Socket().c_str(), Socket().size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return 3;
    // D-Bus's handshake starts with a NUL byte and AUTH; the server must
    // close without reading or answering it.
    const char hello[] = "\0AUTH EXTERNAL 3635353334\r\n";
    [[maybe_unused]] const ssize_t w = ::send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[64];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    report.Write(n == 0 ? "closed" : n < 0 ? "error " + std::to_string(errno) : "answered");
    return 0;
  });
  report.CloseWriteEnd();
  const auto line = report.ReadLine(20s);
  EXPECT_EQ(other.Wait(20s), 0);
  ASSERT_TRUE(line);
  EXPECT_TRUE(*line == "closed" || *line == "error " + std::to_string(ECONNRESET)) << *line;
  // The server still serves its own user.
  db->Init(0);
  db->AddComboList(ConnectionString(), "Units", "label", "id");
  EXPECT_TRUE(db->ComboList("Units"));
}

TEST_F(UserSocketTest, SaysWhatToDoWhenNeitherWayWorks) {
  struct Case {
    const char* what;
    const char* server;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"no server installed", "/nonexistent/tarnwick-server",
       {"no session bus (DBUS_SESSION_BUS_ADDRESS unset)", "not installed at /nonexistent/tarnwick-server",
        "TARNWICK_SERVER", "dbus-run-session"}},
      {"a server that cannot start", "/bin/false",
       {"no session bus (DBUS_SESSION_BUS_ADDRESS unset)", "tarnwick-server could not be started",
        "ended with status 1", "dbus-run-session"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv("TARNWICK_SERVER", c.server, 1);
    auto s = Session::Connect();
    const auto error = ErrorOf([&] { s.CreateObject(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(static_cast<std::uint32_t>(error->number()), 0x800706BAu);
    for (const std::string& part : c.says)
      EXPECT_NE(error->description().find(part), std::string::npos) << error->description();
  }
  // The bus alone, where there is none: the error says how to get one.
  const auto bus_only = ErrorOf([] { Session::Connect({.route = Route::kBus}); });
  ASSERT_TRUE(bus_only);
  EXPECT_NE(bus_only->description().find("dbus-run-session"), std::string::npos) << bus_only->description();
  ::setenv("TARNWICK_ROUTE", "bus", 1);
  EXPECT_TRUE(ErrorOf([] { Session::Connect(); }));
  ::setenv("TARNWICK_ROUTE", "sideways", 1);
  const auto wrong = ErrorOf([] { Session::Connect(); });
  ASSERT_TRUE(wrong);
  EXPECT_NE(wrong->description().find("bus, socket or any"), std::string::npos);
}

TEST_F(UserSocketTest, TheBusComesFirstWhereItExistsAndTheRouteCanForbidIt) {
  PrivateBus bus;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  {
    auto s = Session::Connect();
    auto db = s.CreateObject();
    EXPECT_NE(s.CurrentTransport(), Transport::kUserSocket);
    EXPECT_TRUE(s.HasBus());
    EXPECT_EQ(s.NoBusReason(), "");
    EXPECT_EQ(PeerPid(s.Fd()), bus.ServerPid()) << "served by the bus's server";
    EXPECT_FALSE(std::filesystem::exists(Socket()));
  }
  for (const char* how : {"option", "environment"}) {
    SCOPED_TRACE(how);
    std::optional<Session> s;
    if (std::string(how) == "option") {
      s.emplace(Session::Connect({.route = Route::kUserSocket}));
    } else {
      ::setenv("TARNWICK_ROUTE", "socket", 1);
      s.emplace(Session::Connect());
    }
    auto db = s->CreateObject();
    EXPECT_EQ(s->CurrentTransport(), Transport::kUserSocket);
    EXPECT_FALSE(s->HasBus());
    EXPECT_NE(s->NoBusReason().find("chose the user's socket"), std::string::npos) << s->NoBusReason();
    EXPECT_EQ(PeerPid(s->Fd()), ListeningServer());
    EXPECT_NE(ListeningServer(), bus.ServerPid());
  }
}

}  // namespace
}  // namespace tarnwick::testing
