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

#include <mutex>
#include <string>
#include <string_view>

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
class StderrLogger final : public Logger {
 public:
  StderrLogger(std::string prefix, bool verbose) : prefix_(std::move(prefix)), verbose_(verbose) {}
  bool Wants(Level level) const override { return level == Level::kNotice || verbose_; }
  void Write(Level level, std::string_view line) override;

 private:
  std::string prefix_;
  bool verbose_;
  std::mutex mutex_;  // one line at a time, even if a write is cut short
};

// Whether the environment variable `name` asks for something: set, not
// empty and not "0".
bool EnvironmentFlag(const char* name);

}  // namespace tarnwick
