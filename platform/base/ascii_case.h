// Comparison without regard to ASCII case, for the names that automation and
// connection strings compare so (member and parameter names, keys, provider
// names, field names). Letters outside ASCII compare as they are: names
// differing only in such letters' case are different names.
//
// Pure functions; any thread.
#pragma once

#include <string_view>

namespace tarnwick {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// <0, 0 or >0 as `a` sorts before, with or after `b`, case aside.
constexpr int CompareIgnoreCase(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(AsciiLower(a[i]));
    const auto y = static_cast<unsigned char>(AsciiLower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareIgnoreCase(a, b) == 0;
}

constexpr bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// A std::map ordering for keys that compare without regard to ASCII case.
struct LessIgnoreCase {
  using is_transparent = void;
  constexpr bool operator()(std::string_view a, std::string_view b) const { return CompareIgnoreCase(a, b) < 0; }
};

static_assert(EqualsIgnoreCase("Data Source", "data SOURCE"));
static_assert(!EqualsIgnoreCase("a", "ab") && CompareIgnoreCase("a", "ab") < 0);

}  // namespace tarnwick
