#include "platform/log/logger.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <cerrno>
#include <cstdlib>

#include "platform/base/utf8.h"

namespace tarnwick {
namespace {

class Discarding final : public Logger {
 public:
  bool Wants(Level) const override { return false; }
  void Write(Level, std::string_view) override {}
};

}  // namespace

Logger& DiscardingLogger() {
  static Discarding logger;
  return logger;
}

std::string OneLine(std::string_view text, std::size_t max_bytes) {
  std::string line = ValidUtf8(text);
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return Utf8Shortened(line, max_bytes);
}

StderrLogger::StderrLogger(std::string prefix, bool verbose, std::size_t max_queued_bytes)
    : prefix_(std::move(prefix)), verbose_(verbose), max_queued_bytes_(max_queued_bytes) {}

StderrLogger::~StderrLogger() {
  {
    const std::lock_guard lock(mutex_);
    give_up_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    stopping_.store(true, std::memory_order_release);
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
}

void StderrLogger::Write(Level level, std::string_view line) {
  if (!Wants(level)) return;
  try {
    const std::lock_guard lock(mutex_);
    std::string out;
    out.reserve(prefix_.size() + line.size() + 64);
    out += prefix_;
    out += ": ";
    if (dropped_ > 0)
      out += "(" + std::to_string(dropped_) + " earlier lines dropped: standard error was not being read) ";
    out += line;
    out += '\n';
    if (queued_bytes_ + out.size() > max_queued_bytes_) {
      ++dropped_;
      return;
    }
    queued_bytes_ += out.size();
    queue_.push_back(std::move(out));
    dropped_ = 0;
    // Started with the first line, not before: a process may fork (to go
    // on in the background) before it has anything to say.
    if (!writer_.joinable()) writer_ = std::thread([this] { WriteQueued(); });
  } catch (...) {
    return;  // no memory for the line: diagnostics are not worth failing for
  }
  wake_.notify_one();
}

bool StderrLogger::WriteAll(std::string_view text) const {
  while (!text.empty()) {
    // A pipe takes up to PIPE_BUF bytes whole once poll says it is writable,
    // so no write below blocks on a reader that has stopped.
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) {
      if (stopping_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() >= give_up_) return false;
      continue;
    }
    if (p.revents & (POLLERR | POLLNVAL)) return false;
    const ssize_t n = ::write(STDERR_FILENO, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;  // nowhere to write to
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void StderrLogger::WriteQueued() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_.load(std::memory_order_relaxed) || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything written
    const std::string line = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= line.size();
    lock.unlock();
    const bool written = WriteAll(line);
    lock.lock();
    if (!written && stopping_.load(std::memory_order_relaxed)) return;
  }
}

bool EnvironmentFlag(const char* name) {
  const char* v = std::getenv(name);
  // Other text counts as set, even "false" or "00".
  return v && *v && std::string_view(v) != "0";
}

}  // namespace tarnwick
