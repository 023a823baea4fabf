// Helpers of the reliability tests that deal with processes and the outside
// world: a tarnwick-server started directly on a bus (so that a test knows
// its pid, its exit status and its stderr), a bare dbus-daemon that a test
// may kill, a child process running a function, VmRSS, and the throwaway
// PostgreSQL cluster that the CTest fixture of this folder starts.
//
// Ownership: each class owns its process or folder and ends / removes it in
// its destructor. Single-threaded. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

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

// tarnwick-server --address ADDRESS, with stderr kept in a file; with
// `address_space_bytes` (not 0) it runs under that RLIMIT_AS, so that a large
// allocation fails in it (not in a sanitizer build, which reserves far more).
class ServerProcess {
 public:
  ServerProcess(const std::string& address, const std::string& stderr_path, unsigned long address_space_bytes = 0);
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  pid_t pid() const { return pid_; }
  // The exit status if it has ended within `limit` (128 + signal when killed).
  std::optional<int> Wait(std::chrono::milliseconds limit);
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string stderr_path_;
};

// A plain dbus-daemon on a Unix socket in `dir` (no activation), which a
// test may stop at any moment.
class BareBus {
 public:
  explicit BareBus(const std::string& dir);
  BareBus(const BareBus&) = delete;
  BareBus& operator=(const BareBus&) = delete;
  ~BareBus();
  const std::string& address() const { return address_; }
  void Kill();

 private:
  std::string address_;
  pid_t pid_ = 0;
};

// VmRSS of a process in KiB (0 when it cannot be read).
long ResidentKiB(pid_t pid);
// Whether a process has ended (or was never there); waits up to `limit`.
bool Ended(pid_t pid, std::chrono::milliseconds limit);

// The PostgreSQL cluster of this folder's CTest fixture (TARNWICK_REL_PG_ENV
// names its env.sh). Empty `why()` when usable.
class PgCluster {
 public:
  PgCluster();
  const std::string& why() const { return why_; }
  std::string ConnectionString() const;
  // The same as a postgresql:// URI (password included).
  std::string Uri() const;
  const std::string& password() const { return env_.at("TARNWICK_PG_PASSWORD"); }
  // Runs SQL as the administrator in the test database; true on success.
  bool Admin(const std::string& sql) const;
  // Stops the server keeping its data, and starts it again.
  bool Stop() const;
  bool Start() const;

 private:
  bool PgCtl(const std::string& action) const;
  std::map<std::string, std::string> env_;
  std::string why_;
};

// Skips the test on a developer's machine without the cluster; fails it
// under CI=true, where nothing may be skipped.
#define TARNWICK_REQUIRE_PG(cluster)                                                  \
  do {                                                                                \
    if (!(cluster).why().empty()) {                                                   \
      const char* ci = std::getenv("CI");                                             \
      if (ci && std::string(ci) == "true") {                                          \
        FAIL() << "Required under CI: " << (cluster).why();                           \
      }                                                                               \
      GTEST_SKIP() << (cluster).why();                                                \
    }                                                                                 \
  } while (0)

}  // namespace tarnwick::testing
