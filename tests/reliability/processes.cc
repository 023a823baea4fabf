/*
 * Starts, watches and ends the processes that the reliability tests need, and drives the
 * PostgreSQL cluster through its command-line tools. Processes forked directly here are polled
 * with waitpid by one shared helper, and a reaped flag in each owner marks that the exit status is
 * already collected, after which the pid is neither signalled nor waited for. The bus daemon
 * detaches itself, so its end is found by probing the pid and reading /proc. The cluster's
 * settings are read once, in the constructor; callers must find an empty reason there before using
 * the methods that look them up.
 */
#include "tests/reliability/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarnwick::testing {
namespace {

using Clock = std::chrono::steady_clock;

// waitpid without blocking for longer than `limit`.
std::optional<int> WaitFor(pid_t pid, bool& reaped, std::chrono::milliseconds limit) {
  // Once reaped, the pid may belong to another process. A second wait therefore gives nullopt,
  // although the child has ended: the status is handed out once.
  if (pid <= 0 || reaped) return std::nullopt;
  const auto end = Clock::now() + limit;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child runs. The deadline is tested only after this call, so even
    // a zero limit checks once.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      reaped = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // The shell's convention: a child ended by SIGKILL (9) gives 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The guard matters beyond reaping: kill with pid -1, the value before a fork, would signal every
// process the user may signal.
void KillAndReap(pid_t pid, bool& reaped) {
  if (pid <= 0 || reaped) return;
  ::kill(pid, SIGKILL);
  WaitFor(pid, reaped, std::chrono::seconds(10));
}

std::string PostgresBinDir() {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  // With the error code, a missing directory gives an empty loop instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec))
    if (std::filesystem::exists(e.path() / "bin" / "pg_ctl")) found.push_back(e.path() / "bin");
  if (found.empty()) return {};
  // Compares the version directory above bin as a number, since as text "9" would sort after "16".
  // The highest version ends up last.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::atoi(a.parent_path().filename().c_str()) < std::atoi(b.parent_path().filename().c_str());
  });
  return found.back().string();
}

}  // namespace

ChildProcess::ChildProcess(const std::function<int()>& body) {
  // Buffered output would otherwise be copied by the fork and printed by both processes.
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child must not return or throw into the test's code, so an exception becomes exit code
    // 98 and the child leaves through _exit.
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    // _exit skips the stdio flush, so what the body printed has to be written out here.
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
  // Close-on-exec keeps a program started later from holding the write end open, which would hide
  // the end of file from the reader.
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
  // A pipe may take only part of the text, so the loop goes on from the first unwritten byte. On
  // an error the rest of the line is dropped silently.
  while (done < text.size()) {
    const ssize_t n = ::write(write_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void ReportPipe::CloseWriteEnd() {
  if (write_fd_ >= 0) ::close(write_fd_);
  // Keeps the destructor from closing the same number again, which could by then be another file.
  write_fd_ = -1;
}

std::optional<std::string> ReportPipe::ReadLine(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    // One read may bring several lines: after "a\nb\nc" the first two calls return "a" and "b",
    // the second without polling, and "c" stays buffered until its newline arrives.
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
    // Zero is the end of file, seen only when all copies of the write end are closed.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

ServerProcess::ServerProcess(const std::string& address, const std::string& stderr_path,
                             unsigned long address_space_bytes)
    : stderr_path_(stderr_path) {
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, 2);
    // Set between fork and exec, the limit binds the server but not the test process, because it
    // survives the exec.
    if (address_space_bytes) {
      const rlimit limit{address_space_bytes, address_space_bytes};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
    }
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

BareBus::BareBus(const std::string& dir) {
  const std::string cmd = "dbus-daemon --session --address=unix:path=" + dir +
                          "/bare-bus --print-address=1 --print-pid=1 --fork";
  // With --fork the launched command exits and the daemon lives on under its own pid, so the
  // address and then the pid are read from its output.
  FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) throw std::runtime_error("cannot start dbus-daemon");
  char line[512];
  if (std::fgets(line, sizeof line, out)) address_ = line;
  if (std::fgets(line, sizeof line, out)) pid_ = static_cast<pid_t>(std::atoi(line));
  ::pclose(out);
  while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
  if (address_.empty() || pid_ <= 0) throw std::runtime_error("dbus-daemon gave no address");
}

BareBus::~BareBus() { Kill(); }

void BareBus::Kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  // The daemon is not a child of this process, so waitpid cannot collect it.
  if (pid_ > 0) Ended(pid_, std::chrono::seconds(10));
  pid_ = 0;
}

long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The value follows the six characters of the label; atol skips the blanks and stops before the
  // unit, so "VmRSS:   5120 kB" gives 5120.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

bool Ended(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    // Signal 0 only probes. Other errors, such as a lack of permission, mean that the process
    // still exists.
    if (::kill(pid, 0) < 0 && errno == ESRCH) return true;
    // A zombie of ours has ended too.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name in parentheses may itself contain a parenthesis, so the last one counts. In "4321
    // (dbus-daemon) Z 1" the state is two characters after it.
    if (const auto p = text.rfind(')'); p != std::string::npos && p + 2 < text.size() && text[p + 2] == 'Z')
      return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

PgCluster::PgCluster() {
  const char* path = std::getenv("TARNWICK_REL_PG_ENV");
  if (!path) {
    why_ = "TARNWICK_REL_PG_ENV is not set (run through ctest)";
    return;
  }
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("export ", 0) != 0) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    // The name starts after the seven characters of "export ": for "export A='1'" eq is 8, so the
    // key is the one character "A", with the value 1 unquoted.
    env_[line.substr(7, eq - 7)] = value;
  }
  for (const char* key : {"TARNWICK_PG_SOCKET_DIR", "TARNWICK_PG_PORT", "TARNWICK_PG_DATABASE", "TARNWICK_PG_ADMIN",
                          "TARNWICK_PG_USER", "TARNWICK_PG_PASSWORD"})
    if (!env_.count(key)) why_ = std::string("the cluster's env.sh lacks ") + key;
}

std::string PgCluster::ConnectionString() const {
  return "Provider=PostgreSQL;Host=" + env_.at("TARNWICK_PG_SOCKET_DIR") + ";Port=" + env_.at("TARNWICK_PG_PORT") +
         ";Database=" + env_.at("TARNWICK_PG_DATABASE") + ";User ID=" + env_.at("TARNWICK_PG_USER") +
         ";Password='" + password() + "'";
}

std::string PgCluster::Uri() const {
  std::string host;
  // A slash would end the host part of a URI, so "/tmp/pg" becomes "%2Ftmp%2Fpg".
  for (char c : env_.at("TARNWICK_PG_SOCKET_DIR")) host += c == '/' ? std::string("%2F") : std::string(1, c);
  return "postgresql://" + env_.at("TARNWICK_PG_USER") + ":" + password() + "@" + host + ":" +
         env_.at("TARNWICK_PG_PORT") + "/" + env_.at("TARNWICK_PG_DATABASE");
}

bool PgCluster::Admin(const std::string& sql) const {
  // Without ON_ERROR_STOP psql would exit with 0 even after a failed statement, and the result
  // below would mean nothing; -X ignores a user's psqlrc.
  const std::string cmd = "psql -X -q -v ON_ERROR_STOP=1 -h '" + env_.at("TARNWICK_PG_SOCKET_DIR") + "' -p " +
                          env_.at("TARNWICK_PG_PORT") + " -U " + env_.at("TARNWICK_PG_ADMIN") + " -d " +
                          env_.at("TARNWICK_PG_DATABASE") + " >/dev/null";
  FILE* p = ::popen(cmd.c_str(), "w");
  if (!p) return false;
  std::fputs(sql.c_str(), p);
  return ::pclose(p) == 0;
}

bool PgCluster::PgCtl(const std::string& action) const {
  const std::string bin = PostgresBinDir();
  if (bin.empty()) return false;
  const std::string& dir = env_.at("TARNWICK_PG_SOCKET_DIR");
  // pg_ctl refuses to run as root, so root switches to the postgres user.
  const std::string as_owner = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
  // With -w the command returns once the server is up or down, or after 60 seconds; a fast stop
  // does not wait for clients to disconnect.
  const std::string cmd = as_owner + bin + "/pg_ctl -D '" + dir + "/data' -l '" + dir + "/log' -w -t 60 " +
                          (action == "stop" ? "-m fast stop" : "start") + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

bool PgCluster::Stop() const { return PgCtl("stop"); }
bool PgCluster::Start() const { return PgCtl("start"); }

}  // namespace tarnwick::testing
