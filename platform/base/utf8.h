// Valid UTF-8 for every text that leaves the process: D-Bus refuses a
// message holding a string that is not UTF-8 (without NULs), and texts from
// databases, files and drivers may hold anything.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// `text` with every byte that does not belong to a well-formed UTF-8
// sequence (stray continuation bytes, truncated or overlong sequences,
// surrogates, code points past U+10FFFF) replaced by U+FFFD, and every NUL
// too (a bus string ends at the first). Valid text comes back unchanged.
std::string ValidUtf8(std::string_view text);

}  // namespace tarnwick
