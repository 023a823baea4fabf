// The server process: started by activation, ended with its last object or
// with its last client, started anew by the next request; registration and
// version.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/base/automation_error.h"
#include "server/registration.h"
#include "tests/support/processes.h"
#include "server/type_library.h"
#include "tests/server/server_fixture.h"

namespace tarnwick::testing {
namespace {

// A file that can't be opened gives an empty string, the same as an empty file. A check that some
// text is absent therefore passes on an unread file, which is why the maps test first looks for
// the process's own name in what it read.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(ServerTest, ReleasingTheLastObjectEndsTheProcessAndTheNextRequestStartsANewOne) {
  auto s = Connect();
  auto first = CountriesObject(s);
  auto second = s.CreateObject();
  // Read while both objects are alive, so this is the process that must survive the first Release
  // and exit after the second.
  const pid_t pid = bus_.ServerPid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(first->ComboList("Countries"));

  first->Release();
  second->Init(0);  // answered: the server still serves the remaining object
  // Signal 0 delivers nothing; kill only reports whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "an object is still alive, so is the server";
  second->Release();
  // The old process must be gone before the next CreateObject, or that request could still reach
  // it and the pid comparison would prove nothing.
  ASSERT_TRUE(PrivateBus::WaitForExit(pid));

  // The same session is used across the restart: the client doesn't reconnect to the bus to get a
  // new server.
  auto fresh = s.CreateObject();
  const pid_t next = bus_.ServerPid();
  EXPECT_GT(next, 0);
  EXPECT_NE(next, pid);
  fresh->Init(0);
  EXPECT_EQ(fresh->ComboList("Countries"), nullptr) << "a new process starts empty";
}

// libpq and what it brings (Kerberos, LDAP, GnuTLS) cost every start of the
// server about 12 ms; they are loaded by the first PostgreSQL connection only.
// The drivers run in loader processes: the server maps no database library,
// and a loader that read only SQLite lists has not loaded libpq (it is
// loaded at a loader's first PostgreSQL connection).
TEST_F(ServerTest, OnlyTheLoaderMapsTheSQLiteLibraryAndNoLoaderOfSQLiteListsMapsLibpq) {
  auto s = Connect();
  auto db = CountriesObject(s);
  auto rs = db->ComboList("Countries");
  ASSERT_TRUE(rs);
  EXPECT_GT(rs->RecordCount(), 0);
  const pid_t pid = bus_.ServerPid();
  ASSERT_GT(pid, 0);
  const std::string maps = Slurp("/proc/" + std::to_string(pid) + "/maps");
  ASSERT_NE(maps.find("tarnwick-server"), std::string::npos) << "the server's own mappings were read";
  EXPECT_EQ(maps.find("libsqlite3"), std::string::npos) << "the server maps the SQLite library";
  // The dot ends the library's base name, so libpq.so.5 matches but a library whose name merely
  // begins with libpq does not.
  EXPECT_EQ(maps.find("libpq."), std::string::npos) << "the server maps libpq";
  // Loaders are found as direct children of the server. This one must still be running after its
  // list was read, or there would be no maps to look at.
  const std::vector<pid_t> loaders = ChildrenOf(pid);
  ASSERT_EQ(loaders.size(), 1u) << "one loader read the one list";
  const std::string loader_maps = Slurp("/proc/" + std::to_string(loaders[0]) + "/maps");
  ASSERT_NE(loader_maps.find("tarnwick-loader"), std::string::npos);
  EXPECT_NE(loader_maps.find("libsqlite3"), std::string::npos) << "the loader read the list without SQLite?";
  EXPECT_EQ(loader_maps.find("libpq."), std::string::npos) << "libpq was loaded although no list uses PostgreSQL";
}

TEST_F(ServerTest, AKilledClientEndsTheServerWithItsObjects) {
  // A second kind of client (python3-dbus) that creates an object, says so
  // and then waits to be killed.
  const std::string script =
      "import dbus, sys, time\n"
      "bus = dbus.bus.BusConnection(sys.argv[1])\n"
      "path = bus.call_blocking('Tarnwick.ADComboDB', '/Tarnwick/ADComboDB', 'Tarnwick.ClassFactory',"
      " 'CreateInstance', '', [])\n"
      "print(path, flush=True)\n"
      "for _ in range(600): time.sleep(0.1)\n";
  // The script sleeps 600 times 0.1 s, so a client that is never killed ends by itself after about
  // a minute.
  const std::string script_path = bus_.dir() + "/client.py";
  // The temporary stream is closed at the end of this statement, so the whole script is on disk
  // before python3 opens it.
  std::ofstream(script_path) << script;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl("/usr/bin/python3", "python3", script_path.c_str(), bus_.address().c_str(), nullptr);
    // Reached only if execl failed. _exit leaves without running the exit handlers or flushing the
    // stdio buffers that the child copied from the test process.
    _exit(127);
  }
  // The parent must drop its own write end: if the child died without printing, fgets would
  // otherwise wait forever instead of seeing end of file.
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  // Closes out[0] as well, since fdopen handed the descriptor to the stream.
  fclose(f);
  // Asked before the kill, while the client's object still keeps the server up; afterwards there
  // may be no server to ask about.
  const pid_t server = bus_.ServerPid();
  // SIGKILL can't be handled, so the client has no chance to release its object. The child is
  // killed and reaped before the assertions, so a failed one leaves no process behind.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(got);
  // rfind with position 0 can match only at the start, so this tests for a prefix; the newline
  // kept by fgets does no harm.
  EXPECT_EQ(std::string(line).rfind(server::kObjectPathPrefix, 0), 0u) << line;
  ASSERT_GT(server, 0);
  EXPECT_TRUE(PrivateBus::WaitForExit(server));
}

TEST(ServerRegistration, RegserverWritesAndUnregserverRemovesExactlyItsFiles) {
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("tarnwick-reg-" + std::to_string(getpid()));
  std::filesystem::remove_all(home);
  // Put before the command in the shell line, the assignment holds for that one run and leaves the
  // test's own environment alone.
  const std::string env = "XDG_DATA_HOME=" + home.string() + " ";
  const std::string server = TARNWICK_SERVER_PATH;
  const std::filesystem::path service = home / "dbus-1/services/Tarnwick.ADComboDB.service";
  const std::filesystem::path combo_xml = home / "dbus-1/interfaces/Tarnwick._ADComboDB.xml";
  const std::filesystem::path stranger = home / "dbus-1/services/Other.service";
  std::filesystem::create_directories(stranger.parent_path());
  std::ofstream(stranger) << "keep me";

  for (int round = 0; round < 2; ++round) {  // idempotent
    ASSERT_EQ(std::system((env + server + " --regserver").c_str()), 0);
    const std::string text = Slurp(service);
    EXPECT_NE(text.find("Name=Tarnwick.ADComboDB\n"), std::string::npos);
    // The Exec line carries the resolved path, so the expected text is made canonical too,
    // whatever form TARNWICK_SERVER_PATH has.
    EXPECT_NE(text.find("Exec=" + std::filesystem::canonical(server).string() + "\n"), std::string::npos) << text;
    const std::string xml = Slurp(combo_xml);
    for (const char* needle : {"0x60030001", "0x60030003", "0x60030005", "0x68030000", server::kComboInterfaceGuid,
                               server::kLibraryGuid, "\"Tarnwick.Library.Version\" value=\"2.0\""})
      EXPECT_NE(xml.find(needle), std::string::npos) << needle;
    EXPECT_NE(Slurp(home / "dbus-1/interfaces/Tarnwick.ClassFactory.xml").find(server::kClassGuid), std::string::npos);
    EXPECT_NE(Slurp(home / "dbus-1/interfaces/Tarnwick.__ADComboDB.xml").find(server::kEventsInterfaceGuid),
              std::string::npos);
  }
  // The second round finds nothing left to remove and must still exit with 0.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(std::system((env + server + " --unregserver").c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(service));
    for (const auto& name : server::InterfaceNames())
      EXPECT_FALSE(std::filesystem::exists(home / "dbus-1/interfaces" / (name + ".xml"))) << name;
    EXPECT_TRUE(std::filesystem::exists(stranger));
  }
  std::filesystem::remove_all(home);
}

// The activation file names the program the bus runs for the user, so its
// modes must not follow a permissive umask, and the writer must not follow a
// link someone planted where it writes.
class RegistrationFiles : public ::testing::Test {
 protected:
  // home_ ends in "share", so its parent is the folder named after this process. Removing that
  // also clears what a test puts beside share, such as the victim file.
  void SetUp() override { std::filesystem::remove_all(home_.parent_path()); }
  void TearDown() override { std::filesystem::remove_all(home_.parent_path()); }
  int Regserver(const std::string& umask) {
    // The umask is set in the shell that system starts, so the server inherits it and the test
    // process keeps its own.
    return std::system(("umask " + umask + " && XDG_DATA_HOME=" + home_.string() + " " + TARNWICK_SERVER_PATH +
                        " --regserver").c_str());
  }
  static std::filesystem::perms Mode(const std::filesystem::path& p) {
    // symlink_status describes the entry itself, not a link's target. The mask keeps the nine rwx
    // bits, so a set-group-ID bit on a folder isn't compared.
    return std::filesystem::symlink_status(p).permissions() & std::filesystem::perms::all;
  }

  const std::filesystem::path home_ =
      std::filesystem::temp_directory_path() / ("tarnwick-regmode-" + std::to_string(getpid())) / "share";
  // Built from home_, so it must stay declared after it: members are initialised in declaration
  // order.
  const std::filesystem::path service_ = home_ / "dbus-1/services/Tarnwick.ADComboDB.service";
};

TEST_F(RegistrationFiles, ModesAreFixedWhateverTheUmask) {
  using std::filesystem::perms;
  // These are 0644 for files and 0755 for folders. Umask 077 alone would cut them to 0600 and
  // 0700, while 000 would let a file created with 0666 stay writable by everyone.
  const perms file = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
  const perms folder = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                       perms::others_exec;
  for (const char* umask : {"000", "077"}) {
    SCOPED_TRACE(umask);
    // Each umask needs a fresh tree, because folders left from the round before would show modes
    // set under the other umask.
    std::filesystem::remove_all(home_);
    ASSERT_EQ(Regserver(umask), 0);
    for (const auto& f : server::RegistrationFiles(home_)) EXPECT_EQ(Mode(f), file) << f;
    // The empty name stands for home_ itself, which the server also has to create.
    for (const char* d : {"", "dbus-1", "dbus-1/services", "dbus-1/interfaces"})
      EXPECT_EQ(Mode(home_ / d), folder) << d;
  }
}

TEST_F(RegistrationFiles, PlantedLinksAreReplacedNotFollowed) {
  const std::filesystem::path victim = home_.parent_path() / "victim";
  // The folders are made beforehand so that the links can be placed in them before the server
  // runs.
  std::filesystem::create_directories(service_.parent_path());
  std::filesystem::create_directories(home_ / "dbus-1/interfaces");
  std::ofstream(victim) << "untouched";
  // At the temporary names an earlier writer used, and at a final name.
  std::vector<std::filesystem::path> links{service_};
  for (const auto& f : server::RegistrationFiles(home_)) links.push_back(f.string() + ".tmp");
  for (const auto& l : links) std::filesystem::create_symlink(victim, l);

  ASSERT_EQ(Regserver("022"), 0);
  EXPECT_EQ(Slurp(victim), "untouched");
  for (const auto& f : server::RegistrationFiles(home_)) {
    // A link left in place would fail here, since its own type is looked at and not that of the
    // victim behind it.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(f))) << f;
    EXPECT_NE(Slurp(f), "untouched") << f;
  }
  EXPECT_NE(Slurp(service_).find("Name=Tarnwick.ADComboDB\n"), std::string::npos);
}

// A system-wide installation: the activation file names the systemd user
// unit only when one is installed beside it (a bus without systemd runs
// Exec= either way), and the unit starts the same executable on the same
// bus name.
TEST(ServerRegistration, SystemWideInstallationNamesItsSystemdUserUnit) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("tarnwick-unit-" + std::to_string(getpid()));
  std::filesystem::remove_all(root);
  const std::filesystem::path exe = "/usr/bin/tarnwick-server";
  const std::filesystem::path service = root / "share/dbus-1/services/Tarnwick.ADComboDB.service";

  server::WriteRegistration(root / "share", exe);
  EXPECT_EQ(Slurp(service).find("SystemdService="), std::string::npos) << Slurp(service);

  server::WriteSystemdUserUnit(root / "lib/systemd/user", exe);
  server::WriteRegistration(root / "share", exe, true);
  // The whole file is compared, so an extra or reordered line fails as well.
  EXPECT_EQ(Slurp(service), "[D-BUS Service]\nName=" + std::string(server::kBusName) +
                                "\nExec=/usr/bin/tarnwick-server\nSystemdService=tarnwick-server.service\n");
  const std::string unit = Slurp(root / "lib/systemd/user" / server::kSystemdUserUnit);
  const std::vector<std::string> lines{"[Service]", "Type=dbus", "BusName=" + std::string(server::kBusName),
                                       "ExecStart=/usr/bin/tarnwick-server"};
  for (const std::string& line : lines)
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << unit;
  EXPECT_EQ(unit.find("[Install]"), std::string::npos) << "the bus starts it; nothing enables it";

  // A relative path, a path with a blank, and one whose line break would add a second directive to
  // the unit.
  for (const char* bad : {"tarnwick-server", "/usr/bin/tarnwick server", "/usr/bin/x\nExecStartPre=/bin/evil"})
    EXPECT_THROW(server::WriteSystemdUserUnit(root / "bad", bad), AutomationError) << bad;
  // The folder's absence shows that the path is refused before anything is created.
  EXPECT_FALSE(std::filesystem::exists(root / "bad"));
  std::filesystem::remove_all(root);
}

TEST(ServerRegistration, VersionPrintsTheProductVersion) {
  FILE* p = popen((std::string(TARNWICK_SERVER_PATH) + " --version").c_str(), "r");
  ASSERT_TRUE(p);
  char line[64] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, p));
  // pclose returns the wait status, so 0 means that the program exited normally with code 0.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(std::string(line), "Tarnwick 1.00\n");
}

}  // namespace
}  // namespace tarnwick::testing
