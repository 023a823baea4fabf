// The tarnwick command against a server that is there but does not answer
// (stopped with SIGSTOP while it owns its bus name): --timeout is the whole
// command's time, not a floor for each call with retries after it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/private_bus.h"
#include "tests/support/processes.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

// Resumes the stopped server whatever the test's outcome, so that the bus's
// teardown can end it.
struct Resume {
  pid_t pid;
  ~Resume() { ::kill(pid, SIGCONT); }
};

TEST(CliTotalTimeoutTest, AStoppedServerCostsTheCommandNoMoreThanItsTimeout) {
  PrivateBus bus({.activate_server = false});
  ServerProcess server(bus.address(), bus.dir() + "/server.err");
  bool owns_name = false;
  for (int i = 0; i < 300 && !owns_name; ++i) {
    owns_name = bus.ServerPid() == server.pid();
    if (!owns_name) ::usleep(50'000);
  }
  ASSERT_TRUE(owns_name) << server.Stderr();
  const Resume resume{server.pid()};
  ASSERT_TRUE(StopProcess(server.pid(), std::chrono::seconds(10)));

  // Each case: a command and its --timeout; every one must end as timed
  // out (status 4) well before the 30 s a single call used to be allowed.
  struct Case {
    const char* command;
    const char* timeout;
  };
  for (const Case c : {Case{"get", "5"}, Case{"refresh", "3"}}) {
    SCOPED_TRACE(c.command);
    const auto start = std::chrono::steady_clock::now();
    ChildProcess cli([&] {
      ::execl(TARNWICK_CLI_PATH, TARNWICK_CLI_PATH, c.command, "-q", "-t", c.timeout, "-a", bus.address().c_str(),
              "-c", "Data Source=/nonexistent.db", "Units:Label,Code", static_cast<char*>(nullptr));
      return 127;
    });
    const auto status = cli.Wait(120s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(status.has_value()) << "the command did not end within 120 s";
    EXPECT_EQ(*status, 4);  // timed out
    // A wide bound: the point is "not 30 s per call, then retries".
    EXPECT_LT(took, 20s) << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
  }

  // status: bounded the same way, and it says that the server is there
  // but does not answer, with the status of a timeout, not "running".
  const std::string out = bus.dir() + "/status.out";
  const auto start = std::chrono::steady_clock::now();
  ChildProcess status([&] {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 126;
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::execl(TARNWICK_CLI_PATH, TARNWICK_CLI_PATH, "status", "-t", "3", "-a", bus.address().c_str(),
            static_cast<char*>(nullptr));
    return 127;
  });
  const auto code = status.Wait(120s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 4);
  EXPECT_LT(took, 20s);
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("not answering"), std::string::npos) << text;
  EXPECT_NE(text.find("pid " + std::to_string(server.pid())), std::string::npos) << text;
  EXPECT_EQ(text.find("Transport"), std::string::npos) << "a server that does not answer tells no transport\n" << text;
}

}  // namespace
}  // namespace tarnwick::testing
