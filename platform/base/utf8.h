// Text that leaves the process (a D-Bus string, a log line) must be valid
// UTF-8; text that arrives from a database or a client may not be.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// `text` with every byte that is not part of a well-formed UTF-8 sequence
// (stray continuation bytes, overlong forms, surrogates, values past
// U+10FFFF, cut-off sequences) replaced by U+FFFD. Valid text is returned
// unchanged.
std::string ValidUtf8(std::string_view text);

}  // namespace tarnwick
