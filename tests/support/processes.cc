#include "tests/support/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarnwick::testing {
namespace {

using Clock = std::chrono::steady_clock;

// waitpid without blocking for longer than `limit`.
std::optional<int> WaitFor(pid_t pid, bool& reaped, std::chrono::milliseconds limit) {
  // Once a child is reaped the kernel may reuse its pid, and its status cannot be fetched twice,
  // so a later call gets nullopt.
  if (pid <= 0 || reaped) return std::nullopt;
  const auto end = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      reaped = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // Follows the shell convention: a child killed by SIGKILL (9) gives 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    // Tested after waitpid, so a limit of zero still makes one check.
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void KillAndReap(pid_t pid, bool& reaped) {
  if (pid <= 0 || reaped) return;
  ::kill(pid, SIGKILL);
  WaitFor(pid, reaped, std::chrono::seconds(10));
}

}  // namespace

ChildProcess::ChildProcess(const std::function<int()>& body) {
  // Empties the stdio buffers before the fork; otherwise parent and child would each print the
  // pending text.
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    // _exit skips the parent's atexit handlers and static destructors in the child, but it also
    // skips flushing, so that is done by hand.
    std::fflush(nullptr);
    ::_exit(code);
  }
}

ChildProcess::~ChildProcess() { KillAndReap(pid_, reaped_); }

void ChildProcess::Kill(int signal) {
  if (!reaped_) ::kill(pid_, signal);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) { return WaitFor(pid_, reaped_, limit); }

ReportPipe::ReportPipe() {
  int fds[2];
  // Close-on-exec keeps the ends out of programs started by exec, while a child that is only
  // forked still inherits them.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

ReportPipe::~ReportPipe() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

void ReportPipe::Write(const std::string& line) const {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    // A pipe may take only part of the text, so the loop goes on from the first unwritten byte.
    const ssize_t n = ::write(write_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// A reader sees end of file only when all write ends are closed, its own copy included, so the
// reading process calls this after the fork.
void ReportPipe::CloseWriteEnd() {
  if (write_fd_ >= 0) ::close(write_fd_);
  write_fd_ = -1;
}

std::optional<std::string> ReportPipe::ReadLine(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    // The buffer is searched before the clock is checked. If one read brings "a\nb\n", this call
    // returns "a" and the next returns "b" without polling, even with a limit of zero.
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{read_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // At end of file an unfinished last line stays in buffer_ and is not returned.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

ServerProcess::ServerProcess(const std::string& address, const std::string& stderr_path,
                             const ServerProcessOptions& options)
    : stderr_path_(stderr_path) {
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, 2);
    if (options.address_space_bytes) {
      // Set in the child, so the test itself stays unlimited; the limits survive the exec. Exit
      // code 126 marks a limit that could not be set, 127 a failed exec.
      const rlimit limit{options.address_space_bytes, options.address_space_bytes};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
    }
    if (options.descriptor_limit) {
      const rlimit limit{options.descriptor_limit, options.descriptor_limit};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
    ::execl(TARNWICK_SERVER_PATH, "tarnwick-server", "--address", address.c_str(), nullptr);
    ::_exit(127);
  }
}

ServerProcess::~ServerProcess() { KillAndReap(pid_, reaped_); }

std::optional<int> ServerProcess::Wait(std::chrono::milliseconds limit) { return WaitFor(pid_, reaped_, limit); }

std::string ServerProcess::Stderr() const {
  std::ifstream in(stderr_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ServerProcess::AwaitStderr(const std::string& text) {
  for (int i = 0; i < 300; ++i) {
    if (Stderr().find(text) != std::string::npos) return true;
    if (Wait(std::chrono::milliseconds(0)).has_value()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool ServerProcess::AwaitBusy() const {
  const long before = TreeCpuTicks(pid_);
  if (before < 0) return false;
  const long half_second = ::sysconf(_SC_CLK_TCK) / 2;
  for (int i = 0; i < 600; ++i) {
    if (TreeCpuTicks(pid_) - before >= half_second) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

namespace {

// utime, stime and, when `children`, cutime and cstime of /proc/PID/stat.
long StatTicks(pid_t pid, bool children) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long ticks = 0;
  const int last = children ? 17 : 15;
  for (int i = 3; i <= last && fields >> field; ++i)
    if (i >= 14) ticks += std::stol(field);
  return fields ? ticks : -1;
}

}  // namespace

long CpuTicks(pid_t pid) { return StatTicks(pid, false); }

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child = 0; in >> child;) out.push_back(child);
  }
  return out;
}

int ThreadsOf(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return -1;
  int n = 0;
  for (auto it = tasks; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) ++n;
  return ec ? -1 : n;
}

long TreeCpuTicks(pid_t pid) {
  long ticks = StatTicks(pid, true);
  if (ticks < 0) return -1;
  for (const pid_t child : ChildrenOf(pid)) ticks += std::max(StatTicks(child, false), 0L);
  return ticks;
}

long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // The colon keeps a field from matching a longer name that begins the same way. For "VmRSS:
  // 5120 kB" atol skips the blanks and stops at the unit, giving 5120.
  const std::string prefix = field + ":";
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) return std::atol(line.c_str() + prefix.size());
  return 0;
}

long ResidentKiB(pid_t pid) { return StatusKiB(pid, "VmRSS"); }

long DescriptorTableSize(pid_t pid) { return StatusKiB(pid, "FDSize"); }

pid_t SpawnProgram(const std::vector<std::string>& args, Quiet quiet) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (quiet != Quiet::kNothing) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, 1);
        if (quiet == Quiet::kStdoutAndStderr) ::dup2(null, 2);
      }
    }
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which outlive the exec; execvp does not modify
    // them.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

int RunProgram(const std::vector<std::string>& args, Quiet quiet) {
  const pid_t pid = SpawnProgram(args, quiet);
  int status = 0;
  // A signal handler may interrupt the wait, so EINTR tries again; other errors give -1.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Only looks and never reaps, so the exit status of a child stays available to whoever waits for
// it.
bool Ended(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (::kill(pid, 0) < 0 && errno == ESRCH) return true;
    // A zombie of ours has ended too.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (const auto p = text.rfind(')'); p != std::string::npos && p + 2 < text.size() && text[p + 2] == 'Z')
      return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool StopProcess(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) return false;
  // SIGSTOP takes effect thread by thread after kill returns, so each task's state is checked. One
  // task still running, or an empty listing, means not yet.
  const auto all_stopped = [pid] {
    std::error_code ec;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream in(task.path() / "stat");
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto close = text.rfind(')');
      // The state follows the command name: "T" stopped ("t" traced).
      if (close == std::string::npos || close + 2 >= text.size()) return false;
      const char state = text[close + 2];
      if (state != 'T' && state != 't') return false;
      any = true;
    }
    return any && !ec;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!all_stopped()) {
    // The signal is not taken back on a timeout, so the process may be stopped even though this
    // returns false.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tarnwick::testing
