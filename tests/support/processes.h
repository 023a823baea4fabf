// Child processes for tests and benchmarks: a tarnwick-server started
// directly on a bus (so that a test knows its pid, its exit status and its
// stderr), a child running a function, a pipe for it to report through,
// other programs (scripts, peers of a benchmark), and /proc figures.
//
// Ownership: each class owns its process and ends it in its destructor.
// Single-threaded. Every wait is bounded, except RunProgram's, which waits
// for a program that bounds itself (the scripts under scripts/ do). No
// GTest: benchmarks link it too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::testing {

// Runs `body` in a forked child; its return value is the child's exit code.
// The destructor kills a child that still runs.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<int()>& body);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  void Kill(int signal);
  // The exit code (or 128 + signal), or nullopt when it has not ended
  // within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A one-way pipe for a child to report to its parent line by line.
class ReportPipe {
 public:
  ReportPipe();
  ReportPipe(const ReportPipe&) = delete;
  ReportPipe& operator=(const ReportPipe&) = delete;
  ~ReportPipe();
  // In the child: write one line.
  void Write(const std::string& line) const;
  // In the parent: the next line, or nullopt after `limit` or at the end.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit);
  // In the parent after fork: drop the write end so that EOF can be seen.
  void CloseWriteEnd();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::string buffer_;
};

// What a server started by ServerProcess runs under.
struct ServerProcessOptions {
  // Not 0: its RLIMIT_AS, so that a large allocation fails in it (not in a
  // sanitizer build, which reserves far more).
  unsigned long address_space_bytes = 0;
  // Not 0: its RLIMIT_NOFILE (soft and hard).
  unsigned long descriptor_limit = 0;
  // Added to its environment (name, value).
  std::vector<std::pair<std::string, std::string>> environment;
};

// tarnwick-server --address ADDRESS, with stderr kept in a file.
class ServerProcess {
 public:
  ServerProcess(const std::string& address, const std::string& stderr_path, unsigned long address_space_bytes = 0)
      : ServerProcess(address, stderr_path, ServerProcessOptions{.address_space_bytes = address_space_bytes, .descriptor_limit = 0, .environment = {}}) {}
  ServerProcess(const std::string& address, const std::string& stderr_path, const ServerProcessOptions& options);
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  pid_t pid() const { return pid_; }
  // The exit status if it has ended within `limit` (128 + signal when killed).
  std::optional<int> Wait(std::chrono::milliseconds limit);
  std::string Stderr() const;
  // Waits (bounded, about 15 s) until its stderr holds `text`; false when
  // it does not by then or the server has ended.
  bool AwaitStderr(const std::string& text);
  // Waits (bounded, about 30 s) until the server and its database loaders
  // have burnt half a second of CPU: a long query is running (an idle
  // server burns next to none). False when they never do.
  bool AwaitBusy() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string stderr_path_;
};

// CPU time of a process (user and system), in clock ticks (-1 when
// unreadable).
long CpuTicks(pid_t pid);
// CPU time of a process and of its children: those still running (a
// server's database loaders) and those it has reaped; in clock ticks (-1
// when unreadable).
long TreeCpuTicks(pid_t pid);
// The running children of a process (from /proc/PID/task/*/children).
std::vector<pid_t> ChildrenOf(pid_t pid);
// The threads of a process now (the entries of /proc/PID/task; -1 when it
// cannot be read).
int ThreadsOf(pid_t pid);
// VmRSS of a process in KiB (0 when it cannot be read).
long ResidentKiB(pid_t pid);
// How many descriptors a process's table has room for now (FDSize; 0 when
// it cannot be read): the kernel grows it as descriptors are opened and
// never shrinks it.
long DescriptorTableSize(pid_t pid);
// Whether a process has ended (or was never there); waits up to `limit`.
bool Ended(pid_t pid, std::chrono::milliseconds limit);

// Sends SIGSTOP and returns once every thread of `pid` has stopped (kill()
// returns before a thread running on another CPU has taken the signal, and
// a busy-polling server answers a call meanwhile); false if it has not
// within `limit` or the signal could not be sent.
bool StopProcess(pid_t pid, std::chrono::milliseconds limit);

// A field of /proc/PID/status in KiB ("VmRSS", "RssAnon"; 0 when it cannot
// be read).
long StatusKiB(pid_t pid, const std::string& field);

// What a program started below keeps of its output.
enum class Quiet { kNothing, kStdout, kStdoutAndStderr };
// Starts `args` (argv[0] looked up in PATH); the caller reaps the child.
pid_t SpawnProgram(const std::vector<std::string>& args, Quiet quiet);
// Runs `args` to its end: its exit status (128 + signal when killed).
int RunProgram(const std::vector<std::string>& args, Quiet quiet = Quiet::kStdout);

}  // namespace tarnwick::testing
