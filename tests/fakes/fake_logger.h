// FakeLogger: keeps every line written, with its level, for tests to read.
// `verbose` decides whether detail lines are wanted, as --verbose does for
// the real one. Single-threaded use only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/log/logger.h"

namespace tarnwick::testing {

class FakeLogger final : public Logger {
 public:
  struct Line {
    Level level;
    std::string text;
  };
  bool Wants(Level level) const override { return level == Level::kNotice || verbose; }
  void Write(Level level, std::string_view text) override { lines.push_back({level, std::string(text)}); }
  // The texts of the lines written at `level`, in order.
  std::vector<std::string> At(Level level) const {
    std::vector<std::string> out;
    for (const Line& l : lines)
      if (l.level == level) out.push_back(l.text);
    return out;
  }

  bool verbose = false;
  std::vector<Line> lines;
};

}  // namespace tarnwick::testing
