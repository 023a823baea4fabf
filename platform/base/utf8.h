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
// too (a bus string ends at the first); each noncharacter (U+FDD0..U+FDEF,
// U+FFFE and U+FFFF of every plane), which the bus refuses although it is
// well-formed, becomes one U+FFFD. Valid text comes back unchanged.
std::string ValidUtf8(std::string_view text);

// Whether `text` is what ValidUtf8 would return unchanged: well-formed
// UTF-8 without NULs or noncharacters, a string D-Bus accepts.
bool IsValidUtf8(std::string_view text);

// Whether `text` is well-formed UTF-8, NULs and noncharacters allowed:
// text a record set may hold as text (it never travels as a bus string).
bool IsWellFormedUtf8(std::string_view text);

// `text` with every byte that does not belong to a well-formed UTF-8
// sequence replaced by U+FFFD; NULs and noncharacters are kept.
std::string WellFormedUtf8(std::string_view text);

// The length of the well-formed UTF-8 sequence at the start of `text` (a
// NUL is one, being a well-formed character), or 0 when it starts with a
// byte that begins none (or `text` is empty).
std::size_t Utf8SequenceLength(std::string_view text);

// The code point of a well-formed sequence (as Utf8SequenceLength found it,
// `sequence` exactly that long).
char32_t Utf8CodePoint(std::string_view sequence);

// `text` when it is at most `max_bytes` long; otherwise its longest prefix of
// at most `max_bytes` that does not end inside a UTF-8 sequence, followed by
// "...". For texts of any length quoted in a message or a log line.
std::string Utf8Shortened(std::string_view text, std::size_t max_bytes);

}  // namespace tarnwick
