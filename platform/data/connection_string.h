// ConnectionString: an ADO-style connection string, "Key=Value;" pairs.
// Keys are matched case-insensitively and trimmed; values are trimmed unless
// quoted with ' or " (a doubled quote inside stands for one). Empty segments
// are ignored; a repeated key keeps its last value. A value in braces
// (ODBC style, "{a;b}") is taken literally with its braces.
//
// Parse errors are AutomationErrors whose description names the problem and
// its position, never the text itself: a connection string may hold a
// password. Later errors may name a key only when FollowsPassword is false
// for it: an unquoted password holding ';' runs on into the keys after it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/ascii_case.h"

namespace tarnwick {

class ConnectionString {
 public:
  static ConnectionString Parse(std::string_view text);

  // The value of `key`, if present (keys compare case-insensitively).
  std::optional<std::string> Get(std::string_view key) const;
  // The first present key of `keys`.
  std::optional<std::string> GetAny(std::initializer_list<std::string_view> keys) const;
  bool Has(std::string_view key) const { return Get(key).has_value(); }

  // True when `key`'s value was set after a Password or PWD key in the text.
  // Such a key and its value may be the rest of a password that held ';' or
  // '=' without quotes, so no message may quote either.
  bool FollowsPassword(std::string_view key) const;

  // The pairs in their order, keys as written.
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

  // Renders the pairs back as "Key=Value;" text, quoting values that need it,
  // leaving out the keys in `omit`.
  std::string Format(std::initializer_list<std::string_view> omit = {}) const;

  // `text` without the segments whose key `drop` picks, every other byte as
  // it was (so that two strings that differ only in those keys become the
  // same text). `text` must parse (Parse throws for it otherwise).
  static std::string Without(std::string_view text, const std::function<bool(std::string_view key)>& drop);

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::vector<bool> follows_password_;  // one per pair
};

}  // namespace tarnwick
