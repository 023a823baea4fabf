#include "platform/data/connection_string.h"

#include <algorithm>

#include "platform/base/automation_error.h"

namespace tarnwick {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The result is a view into the same characters and must not outlive them; all-blank input gives
// an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

[[noreturn]] void Malformed(const std::string& what, std::size_t pos) {
  throw AutomationError(hresult::kInvalidArg, source::kDataAccess,
                        "The connection string is malformed: " + what + " at position " +
                            std::to_string(pos + 1) + ".");
}

// True when `v` reads back as exactly one braced value: it opens with '{'
// and its closing brace (with "}}" standing for one) is its last character.
bool IsBracedToken(std::string_view v) {
  if (v.size() < 2 || v.front() != '{') return false;
  // "{a}}b}" is one token: the pair at 2 and 3 is skipped and the brace at 5 is the last
  // character. "{a}b" is not, since its brace closes at 2.
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] != '}') continue;
    if (i + 1 < v.size() && v[i + 1] == '}') {
      ++i;
      continue;
    }
    return i + 1 == v.size();
  }
  return false;
}

// Walks the "Key=Value;" segments of `text` in order, calling
// on_pair(key, value, begin, end) for each, [begin, end) being the segment
// with its ';'. The one reading of the syntax, for Parse and Without.
template <typename OnPair>
void Scan(std::string_view text, OnPair on_pair) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Key: up to '='.
    const std::size_t key_start = i;
    while (i < n && text[i] != '=' && text[i] != ';') ++i;
    std::string_view key = Trim(text.substr(key_start, i - key_start));
    if (i == n || text[i] == ';') {
      if (!key.empty()) Malformed("a key without a value", key_start);
      ++i;  // empty segment
      continue;
    }
    if (key.empty()) Malformed("a value without a key", key_start);
    ++i;  // '='
    while (i < n && IsBlank(text[i])) ++i;
    std::string value;
    if (i < n && (text[i] == '"' || text[i] == '\'' || text[i] == '{')) {
      // Quoted: up to the closing quote, a doubled one standing for one.
      // ODBC style: a braced value is literal up to its closing brace ("}}"
      // stands for one) and keeps its braces, for the driver manager.
      const bool braced = text[i] == '{';
      const char close = braced ? '}' : text[i];
      const std::size_t open_pos = i;
      if (braced) value += text[i];
      ++i;
      bool closed = false;
      while (i < n) {
        if (text[i] == close) {
          if (braced) value += close;
          if (i + 1 < n && text[i + 1] == close) {
            value += close;
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        value += text[i++];
      }
      if (!closed) Malformed(braced ? "an unterminated brace" : "an unterminated quote", open_pos);
      while (i < n && IsBlank(text[i])) ++i;
      if (i < n && text[i] != ';') Malformed(braced ? "text after a braced value" : "text after a quoted value", i);
    } else {
      const std::size_t value_start = i;
      while (i < n && text[i] != ';') ++i;
      value = std::string(Trim(text.substr(value_start, i - value_start)));
    }
    ++i;  // ';' or end
    on_pair(key, std::move(value), key_start, std::min(i, n));
  }
}

}  // namespace

ConnectionString ConnectionString::Parse(std::string_view text) {
  ConnectionString cs;
  bool seen_password = false;
  Scan(text, [&](std::string_view key, std::string value, std::size_t, std::size_t) {
    bool replaced = false;
    for (std::size_t p = 0; p < cs.pairs_.size(); ++p) {
      if (EqualsIgnoreCase(cs.pairs_[p].first, key)) {
        cs.pairs_[p].second = value;
        cs.follows_password_[p] = seen_password;
        replaced = true;
      }
    }
    if (!replaced) {
      cs.pairs_.emplace_back(std::string(key), std::move(value));
      cs.follows_password_.push_back(seen_password);
    }
    seen_password = seen_password || EqualsIgnoreCase(key, "Password") || EqualsIgnoreCase(key, "PWD");
  });
  return cs;
}

std::string ConnectionString::Without(std::string_view text, const std::function<bool(std::string_view key)>& drop) {
  std::string out;
  std::size_t kept_to = 0;  // text before this is copied, or dropped
  bool dropped_any = false;
  Scan(text, [&](std::string_view key, const std::string&, std::size_t begin, std::size_t end) {
    if (!drop(key)) return;
    out.append(text.substr(kept_to, begin - kept_to));
    kept_to = end;
    dropped_any = true;
  });
  if (!dropped_any) return std::string(text);
  if (kept_to >= text.size() && text.back() != ';' && !out.empty() && out.back() == ';') out.pop_back();
  out.append(text.substr(kept_to));
  return out;
}

std::optional<std::string> ConnectionString::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_)
    if (EqualsIgnoreCase(k, key)) return v;
  return std::nullopt;
}

bool ConnectionString::FollowsPassword(std::string_view key) const {
  for (std::size_t p = 0; p < pairs_.size(); ++p)
    if (EqualsIgnoreCase(pairs_[p].first, key)) return follows_password_[p];
  return false;
}

// The order of `keys` decides, not the order in the text; a key with an empty value counts as
// present.
std::optional<std::string> ConnectionString::GetAny(std::initializer_list<std::string_view> keys) const {
  for (std::string_view key : keys)
    if (auto v = Get(key)) return v;
  return std::nullopt;
}

std::string ConnectionString::Format(std::initializer_list<std::string_view> omit) const {
  std::string out;
  for (const auto& [k, v] : pairs_) {
    bool skip = false;
    for (std::string_view o : omit) skip = skip || EqualsIgnoreCase(k, o);
    if (skip) continue;
    out += k;
    out += '=';
    // Braces already protect a ';' inside them, so {a;b} goes out without quotes.
    const bool braced = IsBracedToken(v);
    // Blanks at either end need quotes because Parse trims plain values.
    const bool needs_quotes = !braced && (v.find_first_of(";'\"{") != std::string::npos ||
                                          (!v.empty() && (IsBlank(v.front()) || IsBlank(v.back()))));
    if (needs_quotes) {
      // Quote with the character the value does not hold, else double it.
      const char q = v.find('"') == std::string::npos ? '"' : '\'';
      out += q;
      for (char c : v) {
        // A value holding both kinds of quote, such as a"b'c, is written as 'a"b''c'.
        if (c == q) out += q;
        out += c;
      }
      out += q;
    } else {
      out += v;
    }
    out += ';';
  }
  return out;
}

}  // namespace tarnwick
