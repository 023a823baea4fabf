// Renders a record set as an aligned text table for terminals: a header row
// with the field names, a rule, then one line per row. NULL is shown as
// "NULL" by default, or as `null_text` (text that is literally the same
// cannot be told apart only in this view; the machine-readable formats
// keep them apart). Numbers are
// right-aligned, text left-aligned. Columns are aligned by display width
// (wcswidth) in the character set of the C locale's LC_CTYPE, which a
// program sets with setlocale(LC_CTYPE, "") to follow the user's: CJK
// characters take two columns, combining marks none. Control characters
// and invalid UTF-8 are shown as U+FFFD, line breaks and tabs as spaces.
// Reads through its own cursor; reads the locale, so not to be run while
// another thread changes it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/records/record_block.h"

namespace tarnwick {

std::string FormatTable(const std::shared_ptr<const RecordBlock>& rows, std::string_view null_text = "NULL");

// Sets LC_CTYPE for measuring: the user's (setlocale(LC_CTYPE, "")) when
// its character set is UTF-8, else C.UTF-8, which glibc always has. The
// values are UTF-8 whatever the locale, and a terminal that shows them
// does so in UTF-8, so the POSIX locale of a fresh container must not make
// every wide character count as one column. Returns the locale set. Call
// once at start, before any thread.
std::string UseUtf8Widths();

}  // namespace tarnwick
