// The tarnwick command against a server that is there but does not answer
// (stopped with SIGSTOP while it owns its bus name): --timeout is the whole
// command's time, not a floor for each call with retries after it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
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
}

}  // namespace
}  // namespace tarnwick::testing
