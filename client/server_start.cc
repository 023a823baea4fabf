#include "client/server_start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/base/automation_error.h"
#include "platform/bus/direct_socket.h"
#include "platform/bus/user_socket.h"

extern char** environ;

namespace tarnwick::client {
namespace {

constexpr const char* kSource = "Tarnwick.Bus";
// How long a start may take when the caller set no deadline.
constexpr std::chrono::seconds kStartLimit{10};

using Clock = std::chrono::steady_clock;

[[noreturn]] void Unavailable(const std::string& why) {
  throw AutomationError(hresult::kServerUnavailable, kSource, why);
}

// Connects once; false when nobody listens (no socket, or refused).
bool TryConnect(const std::string& address, bus::UniqueFd& out) {
  try {
    out = bus::ConnectDirect(address);
    return true;
  } catch (const AutomationError& e) {
    if (e.number() == hresult::kServerUnavailable) return false;
    throw;  // another user's server, or a malformed place
  }
}

// Runs the start command and waits for it to exit; returns its complaint
// when it failed, empty when it succeeded.
std::string RunStartCommand(const std::string& exe, Clock::time_point until) {
  int pipe_fds[2] = {-1, -1};
  if (::pipe2(pipe_fds, O_CLOEXEC) < 0) Unavailable(std::string("cannot make a pipe: ") + std::strerror(errno));
  bus::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  // Signals the application blocks or ignores stay its own.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args{exe, "--user-socket", "--detach"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  write_end.reset();
  if (spawned != 0) return "cannot run " + exe + ": " + std::strerror(spawned);
  // The pipe ends when the command has exited and its background server
  // has let go of our standard error.
  std::string complaint;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return exe + " did not start in time";
    }
    pollfd p{read_end.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    if (complaint.size() < 4096) complaint.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // An application that ignores SIGCHLD has its children reaped for it:
  // nothing to learn, the connection will tell.
  if (waited < 0) return "";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  while (!complaint.empty() && (complaint.back() == '\n' || complaint.back() == ' ')) complaint.pop_back();
  if (complaint.empty()) {
    std::ostringstream s;
    s << exe << " --user-socket ended with "
      << (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                            : "signal " + std::to_string(WTERMSIG(status)));
    complaint = s.str();
  }
  return complaint;
}

}  // namespace

std::string ServerExecutable(const bus::GetEnvFn& getenv) {
  if (const char* env = getenv("TARNWICK_SERVER"); env && env[0]) return env;
  if (const auto file = bus::FindActivationFile(getenv)) {
    // Exec= is a command line; its first word is the executable.
    const std::string exe = file->exec.substr(0, file->exec.find(' '));
    if (!exe.empty() && exe[0] == '/' && ::access(exe.c_str(), X_OK) == 0) return exe;
  }
  return TARNWICK_INSTALLED_SERVER;
}

bus::UniqueFd ConnectUserServer(std::optional<Clock::time_point> deadline) {
  const bus::UserSocketPlace place = bus::PrepareUserSocketFolder();
  const std::string address = "unix:path=" + place.socket;
  bus::UniqueFd fd;
  if (TryConnect(address, fd)) return fd;
  const Clock::time_point until = std::min(deadline.value_or(Clock::time_point::max()), Clock::now() + kStartLimit);
  const std::string exe = ServerExecutable([](const char* name) { return std::getenv(name); });
  if (::access(exe.c_str(), X_OK) != 0)
    Unavailable("tarnwick-server is not installed at " + exe +
                " (install the tarnwick-server package, run tarnwick-server --regserver, or set TARNWICK_SERVER)");
  if (const std::string complaint = RunStartCommand(exe, until); !complaint.empty())
    Unavailable("tarnwick-server could not be started: " + complaint);
  // The command exits once a server listens; when another start won the
  // socket a moment earlier, that one may still be on its way to listening.
  for (auto pause = std::chrono::milliseconds(2);; pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
    if (TryConnect(address, fd)) return fd;
    if (Clock::now() + pause >= until)
      Unavailable("tarnwick-server was started but nobody answers at " + place.socket + " (its log: " + place.log + ")");
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace tarnwick::client
