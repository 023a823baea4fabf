// The tarnwick program's exit statuses and messages where users meet them,
// on a machine without a session bus: output that cannot be written,
// options a command does not read, names the database would misread, a
// folder as database, and neither the bus nor the user's server reachable.
// Each case runs the installed-to-be program with its own runtime folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/processes.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

class CliExitStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/tarnwick-cli-status-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    ASSERT_EQ(::mkdir((dir_ + "/run").c_str(), 0700), 0);
    ASSERT_EQ(Run({"sample", dir_ + "/demo.db"}), 0) << err_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs tarnwick with `args`; standard output to `out` (a path), standard
  // error kept in err_. Returns the exit status.
  int Run(const std::vector<std::string>& args, const std::string& out = "/dev/null",
          const std::string& server = TARNWICK_SERVER_PATH) {
    const std::string err_path = dir_ + "/stderr";
    ChildProcess child([&] {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ::unsetenv("TARNWICK_ROUTE");
      ::setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
      ::setenv("TARNWICK_SERVER", server.c_str(), 1);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0) return 126;
      ::dup2(o, STDOUT_FILENO);
      ::dup2(e, STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(TARNWICK_CLI_PATH)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(TARNWICK_CLI_PATH, argv.data());
      return 127;
    });
    const auto status = child.Wait(60s);
    std::ifstream in(err_path);
    std::stringstream text;
    text << in.rdbuf();
    err_ = text.str();
    return status.value_or(-1);
  }

  std::string Db() const { return "Data Source=" + dir_ + "/demo.db"; }

  std::string dir_;
  std::string err_;
};

TEST_F(CliExitStatusTest, EachFailureHasItsStatusAndSaysWhatIsWrong) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string out;  // standard output; empty: /dev/null
    int status;
    std::string says;
  };
  const std::string db = Db();
  const std::vector<Case> cases = {
      {"a list printed", {"get", "-q", "-c", db, "Units:Label,Code"}, "", 0, ""},
      {"standard output full", {"get", "-q", "-c", db, "Units:Label,Code"}, "/dev/full", 1,
       "writing standard output: No space left on device"},
      {"describe reads no connection", {"describe", "-c", "foo"}, "", 2, "describe does not take -c/--connect"},
      {"describe prints no json", {"describe", "-f", "json"}, "", 2, "describe does not take -f/--format"},
      {"status takes no lists' options", {"status", "-q"}, "", 2, "status does not take -q/--quiet"},
      {"describe in a missing folder", {"describe", "--dir", "/nonexistent"}, "", 3, "no such folder"},
      {"a name starting with a dash", {"get", "-q", "-c", db, "--", "-dash:a,b"}, "", 2, "not a plain table name"},
      {"a name that is not UTF-8", {"get", "-q", "-c", db, "Un\xffits:a,b"}, "", 2, "not valid UTF-8"},
      {"a bare query gets its parentheses",
       {"get", "-q", "-c", db, "SELECT Code AS c, Label AS l FROM Units:l,c"}, "", 0, ""},
      {"a folder as database", {"get", "-q", "-c", "Data Source=" + dir_, "Units:Label,Code"}, "", 1,
       "names a folder, not an SQLite file"},
      {"sample over an existing file", {"sample", dir_ + "/demo.db"}, "", 1, "exists already"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(c.args, c.out.empty() ? "/dev/null" : c.out), c.status) << err_;
    EXPECT_NE(err_.find(c.says), std::string::npos) << err_;
  }
}

TEST_F(CliExitStatusTest, WithoutABusOrAServerTheMessageNamesBothAndTheFix) {
  EXPECT_EQ(Run({"get", "-q", "-c", Db(), "Units:Label,Code"}, "/dev/null", "/nonexistent/tarnwick-server"), 3);
  for (const char* part : {"no session bus (DBUS_SESSION_BUS_ADDRESS unset)",
                           "tarnwick-server is not installed at /nonexistent/tarnwick-server", "dbus-run-session"})
    EXPECT_NE(err_.find(part), std::string::npos) << err_;
}

TEST_F(CliExitStatusTest, StatusSaysWhichWayItUsed) {
  const std::string out = dir_ + "/status.json";
  EXPECT_EQ(Run({"status", "-f", "json"}, out), 3);  // none runs yet
  std::ifstream in(out);
  std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(json.find("\"running\":false"), std::string::npos) << json;
  EXPECT_NE(json.find("\"bus\":null"), std::string::npos) << json;
  EXPECT_NE(json.find("\"user_socket\":\"" + dir_ + "/run/tarnwick/socket\""), std::string::npos) << json;
}

TEST_F(CliExitStatusTest, StatusOfAStoppedServerAtTheUserSocketIsBoundedAndSaysSo) {
  const std::string runtime = dir_ + "/run";
  ChildProcess server([&] {
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::execl(TARNWICK_SERVER_PATH, TARNWICK_SERVER_PATH, "--user-socket", static_cast<char*>(nullptr));
    return 127;
  });
  const std::string socket = runtime + "/tarnwick/socket";
  for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) ::usleep(50'000);
  ASSERT_TRUE(std::filesystem::exists(socket));
  // Resumed whatever the outcome, so that SIGTERM can end it.
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); ::kill(pid, SIGTERM); }
  } resume{server.pid()};
  ASSERT_TRUE(StopProcess(server.pid(), 10s));
  const auto start = std::chrono::steady_clock::now();
  const std::string out = dir_ + "/status.txt";
  EXPECT_EQ(Run({"status", "-t", "2"}, out), 4) << err_;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_NE(err_.find("is not answering"), std::string::npos) << err_;
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("pid " + std::to_string(server.pid()) + ", but not answering"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarnwick::testing
