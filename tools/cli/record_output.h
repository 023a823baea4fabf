// Record sets as text for scripts: CSV (RFC 4180), TSV (one row per line,
// tab, newline, carriage return and backslash escaped), and JSON with typed
// values. The aligned table for terminals is FormatTable in
// tools/table_format.h.
//
// NULL stays apart from the empty string in every format: CSV writes NULL
// as `null_text` unquoted (default: nothing) and an empty string as "";
// TSV writes NULL as `null_text` (default: \N); JSON writes null.
//
// Pure functions over validated blocks; no ownership kept.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/records/record_block.h"

namespace tarnwick::cli {

// A header line with the field names, then one record per row; CRLF ends
// every record.
std::string FormatCsv(const RecordBlock& rows, const std::string& null_text);

// A header line, then one line per row; fields separated by tabs.
std::string FormatTsv(const RecordBlock& rows, const std::string& null_text);

// {"lists":[{"name":..,"fields":[{"name","type","type_code","defined_size",
// "nullable"}],"rows":[[..],..]}]} followed by a newline. Integers are
// numbers, except those outside -(2^53-1)..2^53-1, which are strings of
// decimal digits (a reader holding numbers as doubles would round them);
// Booleans true/false; floating point numbers numbers with the digits of
// every other format (NaN and infinities as the strings "NaN", "Infinity",
// "-Infinity"); dates, timestamps and binary as strings in the form of
// ValueText (tools/value_text.h); text strings (invalid UTF-8 replaced by
// U+FFFD). A null record set (no such list) has "rows": null.
using NamedRows = std::pair<std::string, std::shared_ptr<const RecordBlock>>;
std::string FormatJson(const std::vector<NamedRows>& lists);
// One element of FormatJson's "lists"; with `one_line` without any line
// break (for a stream of one JSON object per line), and no newline at the end.
std::string ListJson(const NamedRows& list, bool one_line);

// A JSON string literal with quotes.
std::string JsonString(std::string_view text);

}  // namespace tarnwick::cli
