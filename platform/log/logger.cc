#include "platform/log/logger.h"

#include <unistd.h>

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

void StderrLogger::Write(Level level, std::string_view line) {
  if (!Wants(level)) return;
  std::string out;
  out.reserve(prefix_.size() + line.size() + 3);
  out += prefix_;
  out += ": ";
  out += line;
  out += '\n';
  const std::lock_guard lock(mutex_);
  std::string_view rest = out;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to write to: diagnostics are not worth failing for
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool EnvironmentFlag(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::string_view(v) != "0";
}

}  // namespace tarnwick
