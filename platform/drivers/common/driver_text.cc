/*
 * Plain scans and lookups over text, with no state kept between calls. For a failure,
 * NumberForSqlState picks the number, Scrub cleans the description and DriverError joins the two;
 * for a statement, SingleStatement finds the first real semicolon and leaves what follows to
 * OnlyTrivia.
 */
#include "platform/drivers/common/driver_text.h"

#include <cctype>

#include "platform/base/automation_error.h"

namespace tarnwick {

std::string Scrub(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  // Resuming past the three stars keeps a secret of "*" from matching its own replacement forever:
  // "a*b" becomes "a***b" and the search goes on at index 4.
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

std::int32_t NumberForSqlState(std::string_view state, std::string_view message) {
  const auto says = [message](std::string_view what) { return message.find(what) != std::string_view::npos; };
  // Tested before the class checks, since both states also start with "42" and would come out as
  // kStatementError.
  if (state == "42S02" || state == "42P01" || says("no such table")) return hresult::kNoSuchTable;
  if (state.starts_with("28") || says("authentication failed")) return hresult::kLoginFailed;
  if (state.starts_with("42") || state.starts_with("37") || state.starts_with("22") || state.starts_with("25") ||
      state == "07002" || state == "0A000" || says("syntax error") || says("readonly database") ||
      says("read-only"))
    return hresult::kStatementError;
  if (state == "HY001" || state == "53200") return hresult::kOutOfMemory;
  if (state == "HYT00" || state == "HYT01" || (state == "57014" && says("statement timeout")))
    return hresult::kQueryTimeout;
  if (state == "57014" || state == "HY008") return hresult::kCancelled;
  return hresult::kFail;
}

AutomationError DriverError(std::int32_t number, const char* source, std::string description) {
  if (number == hresult::kQueryTimeout && !description.starts_with("query timeout"))
    description = "query timeout: " + description;
  return AutomationError(number, source, std::move(description));
}

bool OnlyTrivia(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size()) {
    const char c = rest[i];
    if (std::isspace(static_cast<unsigned char>(c)) || c == ';') {
      ++i;
    } else if (rest.substr(i, 2) == "--") {
      i = rest.find('\n', i);
      if (i == std::string_view::npos) return true;
    } else if (rest.substr(i, 2) == "/*") {
      i = rest.find("*/", i + 2);
      if (i == std::string_view::npos) return true;
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

bool SingleStatement(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (text.substr(i, 2) == "--") {
      i = text.find('\n', i);
    } else if (text.substr(i, 2) == "/*") {
      i = text.find("*/", i + 2);
      // Moves to the closing '/', which the loop's ++i then passes; npos stays as it is for the
      // check below.
      if (i != std::string_view::npos) ++i;
    } else if (c == ';') {
      return OnlyTrivia(text.substr(i + 1));
    } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
      i = text.find(c == '[' ? ']' : c, i + 1);  // a doubled quote just reopens: same effect
    }
    // Must come before the loop's ++i, which would wrap npos to 0 and scan the text again.
    if (i == std::string_view::npos) return true;
  }
  return true;
}

}  // namespace tarnwick
