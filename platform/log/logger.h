// Logger: where the server's diagnostics go, one line at a time. The core
// and the server write through this interface and never to a stream, so
// tests substitute a fake (tests/fakes/fake_logger.h) and the process
// decides where lines end up.
//
// Levels: kNotice lines are always written (start, exit, every failed
// load); kDetail lines (every load that succeeds) only when asked for.
// Callers ask Wants() before building a detail line.
//
// Threading: Write may be called from any thread; each line is written
// whole, by one write, never interleaved with another.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tarnwick {

class Logger {
 public:
  enum class Level { kNotice, kDetail };
  virtual ~Logger() = default;
  virtual bool Wants(Level level) const = 0;
  // `line` without its line end; it may hold anything (OneLine makes it fit).
  virtual void Write(Level level, std::string_view line) = 0;
};

// A logger that keeps nothing: for programs and tests with no use for lines.
Logger& DiscardingLogger();

// `text` as one printable line: valid UTF-8, every control character
// (line ends included) shown as a space, at most `max_bytes` long (cut on a
// character boundary and marked with "...").
std::string OneLine(std::string_view text, std::size_t max_bytes = 2000);

// Writes "<prefix>: <line>\n" to standard error (which the journal keeps for
// a systemd service), detail lines only when `verbose`.
//
// Write never waits for standard error: it queues the line for a writer
// thread of the logger's own and returns. Standard error may be a pipe that
// nobody drains; a thread serving clients must not stop on it. When the
// queue holds `max_queued_bytes`, further lines are dropped and counted, and
// the next line that gets through says how many went. The destructor writes
// what is queued while standard error takes it, for at most about a second.
// The thread starts with the first line written: a process that forks
// before it has logged anything keeps a working logger in the child.
class StderrLogger final : public Logger {
 public:
  static constexpr std::size_t kDefaultQueuedBytes = 256 * 1024;
  StderrLogger(std::string prefix, bool verbose, std::size_t max_queued_bytes = kDefaultQueuedBytes);
  StderrLogger(const StderrLogger&) = delete;
  StderrLogger& operator=(const StderrLogger&) = delete;
  ~StderrLogger() override;
  bool Wants(Level level) const override { return level == Level::kNotice || verbose_; }
  void Write(Level level, std::string_view line) override;

 private:
  void WriteQueued();
  // Writes `text` to standard error; false when it is gone, or when the
  // logger is stopping and its reader has not taken the text by give_up_.
  bool WriteAll(std::string_view text) const;

  const std::string prefix_;
  const bool verbose_;
  const std::size_t max_queued_bytes_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;  // whole lines with their line ends; guarded by mutex_
  std::size_t queued_bytes_ = 0;   // guarded by mutex_
  std::uint64_t dropped_ = 0;      // lines dropped since the last one queued; guarded by mutex_
  std::atomic<bool> stopping_{false};
  std::chrono::steady_clock::time_point give_up_;  // set before stopping_
  std::thread writer_;             // started by the first Write, under mutex_
};

// Whether the environment variable `name` asks for something: set, not
// empty and not "0".
bool EnvironmentFlag(const char* name);

}  // namespace tarnwick
