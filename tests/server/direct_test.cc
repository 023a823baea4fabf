// Direct connections: the same contract as on the bus over a private
// peer-to-peer socket, object ownership per connection, release when a
// connection closes, the peer's user id, the socket folder, and the switch
// that keeps a client on the bus.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/bus/errors.h"
#include "server/type_library.h"
#include "tests/server/server_fixture.h"
#include "tests/support/processes.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

// The socket path of an address "unix:path=...".
std::string SocketPath(const std::string& address) {
  const std::string prefix = "unix:path=";
  return address.rfind(prefix, 0) == 0 ? address.substr(prefix.size()) : std::string();
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

class DirectTest : public ServerTest {
 protected:
  // Asks the server for its direct address, as the client library does.
  // Asked over the bus, the server holds its exit (up to 10 s) for the
  // connection that normally follows; asked over a direct connection, not.
  std::string DirectAddress(bus::BusConnection& conn) {
    auto call = bus::NewMethodCall(conn.get(), conn.IsPeer() ? "" : server::kBusName, server::kFactoryPath,
                                   server::kFactoryInterface, "DirectAddress");
    bus::Message reply = conn.Call(call, 20s);
    const char* address = nullptr;
    bus::Check(sd_bus_message_read(reply.get(), "s", &address), "reading the address");
    return address;
  }

  // Calls Init(0) on `db`'s object through `conn` and returns the error.
  static std::optional<AutomationError> InitThrough(bus::BusConnection& conn, const client::ComboDB& db) {
    return ErrorOf([&] {
      auto call = bus::NewMethodCall(conn.get(), conn.IsPeer() ? "" : db.Server().c_str(), db.Path().c_str(),
                                     server::kComboInterface, "Init");
      bus::Check(sd_bus_message_append(call.get(), "i", 0), "building a call");
      conn.Call(call, 20s);
    });
  }
};

TEST_F(DirectTest, TypedCallsEventsAndErrorsWorkOverTheDirectConnection) {
  auto s = Connect();
  auto db = s.CreateObject();
  EXPECT_TRUE(db->Direct()) << "the session's objects use the direct connection";
  EXPECT_EQ(db->Server().rfind(":", 0), 0u) << "the server's bus name is still known: " << db->Server();

  db->Init(0);
  std::vector<std::string> events;
  db->OnDataSourceReady([&](const std::string& name) { events.push_back("DataSourceReady " + name); });
  db->OnReady([&] { events.push_back("Ready"); });
  db->AddComboList(bus_.ConnectionString(), "Countries", "name", "code");
  const bool ready = s.RunUntil([&] { return !events.empty() && events.back() == "Ready"; }, 20s);
  ASSERT_TRUE(ready) << ::testing::PrintToString(events);
  EXPECT_EQ(events, (std::vector<std::string>{"DataSourceReady Countries", "Ready"}));

  auto rs = db->ComboList("Countries");
  ASSERT_TRUE(rs);
  EXPECT_EQ(Column(*rs, "name"), (std::vector<std::string>{"Germany", "France", "Italy"}));
  EXPECT_EQ(db->ComboList("Nowhere"), nullptr);
  // Late binding over the same connection.
  auto late = db->Invoke(0x68030000, client::ComboDB::kPropertyGet, {std::string("Countries")});
  ASSERT_TRUE(late && *late);
  EXPECT_EQ((*late)->RecordCount(), 3);

  // Errors keep their number across the direct connection: the core's and
  // the dispatcher's.
  db->AddComboList(bus_.ConnectionString(), "NoSuchTable", "a", "b");
  auto failure = ErrorOf([&] { db->ComboList("NoSuchTable"); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->number(), hresult::kNoSuchTable);
  auto unknown = ErrorOf([&] { db->Invoke(0x12345, client::ComboDB::kMethod, {}); });
  ASSERT_TRUE(unknown);
  EXPECT_EQ(static_cast<std::uint32_t>(unknown->number()), 0x80020003u);

}

TEST_F(DirectTest, AnObjectAnswersOnlyTheConnectionThatCreatedIt) {
  struct Case {
    const char* name;
    bool owner_direct;
    bool caller_direct;
  };
  const Case cases[] = {
      {"direct owner, another direct connection", true, true},
      {"direct owner, a bus client", true, false},
      {"bus owner, a direct connection", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = Connect({.direct = c.owner_direct});
    auto db = owner.CreateObject();
    ASSERT_EQ(db->Direct(), c.owner_direct);
    ASSERT_FALSE(InitThrough(ConnectionOf(*db), *db)) << "its own connection is answered";

    auto other = Connect({.direct = c.caller_direct});
    auto mine = other.CreateObject();  // makes the other session's connection
    ASSERT_EQ(mine->Direct(), c.caller_direct);
    auto error = InitThrough(ConnectionOf(*mine), *db);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->number(), hresult::kAccessDenied);
  }
}

// A child process that creates an object over a direct connection, reports
// its path and then waits (bounded) to be killed.
pid_t StartDirectClient(const std::string& address, std::string& path_out) {
  int out[2];
  if (pipe(out) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    try {
      auto s = client::Session::ConnectTo(address);
      auto db = s.CreateObject();
      const std::string line = (db->Direct() ? "direct " : "bus ") + db->Path() + "\n";
      if (write(out[1], line.data(), line.size()) < 0) _exit(2);
      for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(100ms);
    } catch (...) {
    }
    _exit(1);
  }
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[256] = {};
  if (!std::fgets(line, sizeof line, f)) line[0] = 0;
  fclose(f);
  path_out = line;
  if (!path_out.empty() && path_out.back() == '\n') path_out.pop_back();
  return child;
}

TEST_F(DirectTest, ClosingADirectConnectionReleasesItsObjects) {
  // The test's own object keeps the server alive while the child's goes.
  auto s = Connect({.direct = false});
  auto mine = s.CreateObject();
  const pid_t server = bus_.ServerPid();
  ASSERT_GT(server, 0);

  std::string reported;
  const pid_t child = StartDirectClient(bus_.address(), reported);
  ASSERT_GT(child, 0);
  ASSERT_EQ(reported.rfind("direct /Tarnwick/ADComboDB/", 0), 0u) << reported;
  const std::string path = reported.substr(7);

  EventLoop loop;
  const auto other = OpenBus(loop);
  auto call_child_object = [&] {
    return ErrorOf([&] {
      auto call =
          bus::NewMethodCall(other->get(), mine->Server().c_str(), path.c_str(), server::kComboInterface, "Init");
      bus::Check(sd_bus_message_append(call.get(), "i", 0), "building a call");
      other->Call(call, 20s);
    });
  };
  auto before = call_child_object();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->number(), hresult::kAccessDenied) << "alive, and not ours";

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  std::optional<AutomationError> after;
  for (int i = 0; i < 100; ++i) {  // the server notices the closed socket
    after = call_child_object();
    if (after && after->number() == hresult::kDisconnected) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(after);
  EXPECT_EQ(after->number(), hresult::kDisconnected) << "the object ended with its connection";
  EXPECT_EQ(kill(server, 0), 0) << "our object still holds the server";
  mine->Init(0);
}

TEST_F(DirectTest, ASessionWhoseDirectRouteFailsFallsBackToTheBusAndWorksThere) {
  auto first = Connect();
  auto keeper = CountriesObject(first);  // keeps the server running
  ASSERT_TRUE(keeper->Direct());
  const std::string socket = SocketPath(DirectAddress(ConnectionOf(*keeper)));
  ASSERT_FALSE(socket.empty());
  // The server still listens, but no one can reach its socket any more.
  ASSERT_EQ(::unlink(socket.c_str()), 0);

  auto second = Connect();
  std::vector<std::string> events;
  auto db = second.CreateObject();
  EXPECT_FALSE(db->Direct()) << "the object lives on the bus";
  db->OnDataSourceReady([&](const std::string& name) { events.push_back(name); });
  db->OnReady([&] { events.push_back("Ready"); });
  db->Init(0);
  db->AddComboList(bus_.ConnectionString(), "Countries", "name", "code");
  ASSERT_TRUE(second.RunUntil([&] { return !events.empty() && events.back() == "Ready"; }, 30s));
  EXPECT_EQ(events, (std::vector<std::string>{"Countries", "Ready"})) << "events reach a client on the bus";
  const auto rs = db->ComboList("Countries");
  ASSERT_TRUE(rs);
  EXPECT_EQ(Column(*rs, "name"), (std::vector<std::string>{"Germany", "France", "Italy"}));
  EXPECT_TRUE(keeper->ComboList("Countries")) << "the direct client goes on as before";
}

// ServerInfo (what `tarnwick status` shows) answers alike on both
// transports: the version, every object of the process whichever
// connection made it, and the direct socket's address.
TEST_F(DirectTest, ServerInfoCountsEveryObjectOnBothTransports) {
  auto direct = Connect();
  auto first = direct.CreateObject();
  auto second = direct.CreateObject();
  auto on_bus = Connect({.direct = false});
  auto third = on_bus.CreateObject();
  ASSERT_TRUE(ConnectionOf(*first).IsPeer());
  ASSERT_FALSE(ConnectionOf(*third).IsPeer());
  const std::string address = DirectAddress(ConnectionOf(*first));

  EventLoop loop;
  const auto other = OpenBus(loop);
  for (bus::BusConnection* conn : {&ConnectionOf(*first), other.get()}) {
    SCOPED_TRACE(conn->IsPeer() ? "direct" : "bus");
    auto call = bus::NewMethodCall(conn->get(), conn->IsPeer() ? "" : third->Server().c_str(), server::kFactoryPath,
                                   server::kFactoryInterface, "ServerInfo");
    bus::Message reply = conn->Call(call, 20s);
    const char* version = nullptr;
    const char* direct_address = nullptr;
    std::uint32_t objects = 0;
    bus::Check(sd_bus_message_read(reply.get(), "sus", &version, &objects, &direct_address), "reading ServerInfo");
    EXPECT_STREQ(version, server::kVersionText);
    EXPECT_EQ(objects, 3u);
    EXPECT_EQ(direct_address, address);
  }
}

TEST_F(DirectTest, TheServerExitsWhenTheLastDirectConnectionClosesAndRemovesItsSocket) {
  auto s = Connect();
  auto db = s.CreateObject();
  const std::string socket = SocketPath(DirectAddress(ConnectionOf(*db)));
  ASSERT_FALSE(socket.empty());
  struct stat st {};
  ASSERT_EQ(::stat(FolderOf(socket).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "only the user can enter the folder";
  EXPECT_EQ(st.st_uid, ::geteuid());

  std::string reported;
  const pid_t child = StartDirectClient(bus_.address(), reported);
  ASSERT_GT(child, 0);
  ASSERT_EQ(reported.rfind("direct ", 0), 0u) << reported;
  const pid_t server = bus_.ServerPid();
  ASSERT_GT(server, 0);
  db->Release();
  EXPECT_EQ(kill(server, 0), 0) << "the child's object still holds the server";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(PrivateBus::WaitForExit(server)) << "its only object went with the connection";
  EXPECT_NE(::access(socket.c_str(), F_OK), 0) << "socket removed";
  EXPECT_NE(::access(FolderOf(socket).c_str(), F_OK), 0) << "folder removed";
}

TEST_F(DirectTest, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user (CI runs as root)";
  auto s = Connect();
  auto db = s.CreateObject();  // holds the server
  const std::string socket = SocketPath(DirectAddress(ConnectionOf(*db)));
  // Open the file-system barrier on purpose: the credential check alone
  // must refuse the stranger.
  ASSERT_EQ(::chmod(FolderOf(socket).c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);

  const std::string probe = bus_.dir() + "/probe.py";
  std::ofstream(probe) << "import os, socket, sys\n"
                          "s = socket.socket(socket.AF_UNIX)\n"
                          "s.settimeout(10)\n"
                          "try:\n"
                          "    s.connect(sys.argv[1])\n"
                          "except OSError as e:\n"
                          "    print('connect-failed', e); sys.exit(0)\n"
                          "uid = str(os.geteuid()).encode().hex().encode()\n"
                          "try:\n"
                          "    s.sendall(b'\\0AUTH EXTERNAL ' + uid + b'\\r\\n')\n"
                          "    data = s.recv(256)\n"
                          "except OSError:\n"
                          "    data = b''\n"
                          "print('OK' if data.startswith(b'OK') else 'closed')\n";
  ASSERT_EQ(::chmod(bus_.dir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(probe.c_str(), 0644), 0);
  struct Case {
    const char* user;
    const char* expected;
  };
  const Case cases[] = {{"root", "OK"}, {"nobody", "closed"}, {"root", "OK"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    const std::string cmd = std::string("setpriv --reuid=") + c.user + " --regid=" +
                            (std::string(c.user) == "root" ? "root" : "nogroup") +
                            " --clear-groups /usr/bin/python3 " + probe + " " + socket;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(line), std::string(c.expected) + "\n");
  }
  db->Init(0);  // the server goes on serving its own user
}

TEST_F(DirectTest, TheSwitchesKeepAClientOnTheBus) {
  struct Case {
    const char* name;
    const char* env;  // TARNWICK_NO_DIRECT, or null for unset
    bool option;
    bool direct;
  };
  const Case cases[] = {
      {"default", nullptr, true, true},
      {"environment", "1", true, false},
      {"option", nullptr, false, false},
      {"environment other than 1", "0", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) ::setenv("TARNWICK_NO_DIRECT", c.env, 1);
    else ::unsetenv("TARNWICK_NO_DIRECT");
    auto s = Connect({.direct = c.option});
    ::unsetenv("TARNWICK_NO_DIRECT");
    EXPECT_EQ(s.CurrentTransport() == client::Transport::kDirect, c.direct);
    auto db = s.CreateObject();
    EXPECT_EQ(db->Direct(), c.direct);
    // The server's view: the object belongs to this client's bus name
    // exactly when the client stayed on the bus.
    auto error = InitThrough(DaemonBusOf(s), *db);
    EXPECT_EQ(error.has_value(), c.direct) << (error ? error->description() : "answered on the bus");
    if (error) {
      EXPECT_EQ(error->number(), hresult::kAccessDenied);
    }
  }
}


// Sets XDG_RUNTIME_DIR for the servers this test starts itself, and puts
// the old value back.
class RuntimeDirOverride {
 public:
  explicit RuntimeDirOverride(const std::string& dir) {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  ~RuntimeDirOverride() {
    if (old_) ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(DirectTest, AStartingServerRemovesTheFoldersOfKilledServersAndKeepsLiveOnes) {
  const std::string runtime = bus_.dir() + "/runtime";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  const RuntimeDirOverride env(runtime);
  // A server started on a bare bus, with its direct socket made.
  struct Started {
    PrivateBus bus{{.activate_server = false}};
    std::unique_ptr<ServerProcess> server;
    std::optional<client::Session> session;
    std::string folder;
  };
  auto start = [&](Started& st, const char* name) {
    st.server = std::make_unique<ServerProcess>(st.bus.address(), bus_.dir() + "/" + name + ".err");
    for (int i = 0; i < 200 && st.bus.ServerPid() != st.server->pid(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(st.bus.ServerPid(), st.server->pid());
  };
  auto with_socket = [&](Started& st) {
    st.session.emplace(client::Session::ConnectTo(st.bus.address(), {.direct = false}));
    const std::string socket = SocketPath(DirectAddress(BusOf(*st.session)));
    ASSERT_FALSE(socket.empty());
    st.folder = FolderOf(socket);
    ASSERT_EQ(FolderOf(st.folder), runtime);
  };

  Started live, killed;
  ASSERT_NO_FATAL_FAILURE(start(live, "live"));
  ASSERT_NO_FATAL_FAILURE(with_socket(live));
  auto holder = live.session->CreateObject();  // keeps the live server serving
  ASSERT_NO_FATAL_FAILURE(start(killed, "killed"));
  ASSERT_NO_FATAL_FAILURE(with_socket(killed));
  ASSERT_EQ(::kill(killed.server->pid(), SIGKILL), 0);
  ASSERT_TRUE(killed.server->Wait(20s));
  ASSERT_EQ(::access(killed.folder.c_str(), F_OK), 0) << "SIGKILL leaves the folder behind";
  // A folder of ours with something else in it is never emptied.
  const std::string foreign = runtime + "/tarnwick-keepme";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  std::ofstream(foreign + "/lock") << "";
  std::ofstream(foreign + "/notes") << "kept\n";

  Started next;
  ASSERT_NO_FATAL_FAILURE(start(next, "next"));  // it owns its name once it has swept
  EXPECT_NE(::access(killed.folder.c_str(), F_OK), 0) << "the killed server's folder is gone";
  EXPECT_EQ(::access(live.folder.c_str(), F_OK), 0) << "the live server's folder stays";
  EXPECT_EQ(::access((live.folder + "/bus").c_str(), F_OK), 0) << "and its socket";
  EXPECT_EQ(::access((foreign + "/notes").c_str(), F_OK), 0) << "a folder holding other files stays";
  holder->Init(0);
  // Through its socket, the live server still serves.
  auto direct = client::Session::ConnectTo(live.bus.address(), {.direct = true});
  direct.CreateObject()->Init(0);
}

}  // namespace
}  // namespace tarnwick::testing
