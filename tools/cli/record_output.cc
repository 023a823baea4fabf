/*
 * Turns record blocks into CSV, TSV and JSON text. CSV and TSV share one row walker, Delimited,
 * which differs between them only in separator, line end and the function that escapes a field;
 * JSON goes value by value through JsonValue, with strings escaped by JsonString. Apart from
 * JSON's nulls, Booleans and integers, values are spelled by ValueText, so the formats agree on
 * digits and dates. Each result is built whole in memory, and no state is kept between calls.
 */
#include "tools/cli/record_output.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "platform/base/utf8.h"
#include "tools/value_text.h"

namespace tarnwick::cli {
namespace {

std::string CsvField(std::string_view v) {
  // Quoted when empty (to differ from NULL) or when it holds a separator,
  // a quote or a line break; quotes inside are doubled.
  if (!v.empty() && v.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(v);
  // An empty value comes out as "" and say "hi" as "say ""hi""".
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The backslash is escaped as well, so a text value \N is written \\N and cannot be taken for the
// default NULL marker \N.
std::string TsvField(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

// Field names pass through the same escaping as values, and a block without rows still yields its
// header line.
template <typename Field>
std::string Delimited(const RecordBlock& rows, const std::string& null_text, char sep, const char* eol,
                      Field field) {
  std::string out;
  for (std::size_t c = 0; c < rows.field_count(); ++c) {
    if (c) out += sep;
    out += field(rows.field(c).name);
  }
  out += eol;
  for (std::uint64_t r = 0; r < rows.row_count(); ++r) {
    for (std::size_t c = 0; c < rows.field_count(); ++c) {
      if (c) out += sep;
      const Variant v = rows.Value(c, r);
      // null_text bypasses field(): escaping it would turn CSV's empty default into "" and TSV's
      // \N into \\N, the spellings of real text.
      out += v.IsNull() ? null_text : field(ValueText(v, rows.field(c).type));
    }
    out += eol;
  }
  return out;
}

// The largest magnitude a JSON reader that keeps numbers as IEEE doubles
// (JavaScript, jq, most of them) holds exactly, along with every integer
// below it; past it a number may come back as its neighbour.
constexpr std::int64_t kMaxSafeInteger = (std::int64_t{1} << 53) - 1;

std::string JsonValue(const Variant& v, DataType type) {
  switch (v.kind()) {
    case Variant::Kind::kNull: return "null";
    case Variant::Kind::kInt64: {
      const std::int64_t n = v.AsInt64();
      // 9007199254740991 stays a number, while 9007199254740992 becomes a string. Comparing
      // against the negated constant avoids negating n, which would overflow for the smallest
      // int64.
      if (n > kMaxSafeInteger || n < -kMaxSafeInteger) return "\"" + std::to_string(n) + "\"";
      return std::to_string(n);
    }
    case Variant::Kind::kBoolean: return v.AsBoolean() ? "true" : "false";
    case Variant::Kind::kDouble: {
      const double d = v.AsDouble();
      // The same digits as every other format; NaN and the infinities,
      // which JSON has no number for, as strings.
      if (std::isnan(d) || std::isinf(d)) return JsonString(ValueText(v, type));
      return ValueText(v, type);
    }
    case Variant::Kind::kTimestamp:
    case Variant::Kind::kText:
    case Variant::Kind::kBinary:
      return JsonString(ValueText(v, type));
  }
  return "null";
}

}  // namespace

std::string FormatCsv(const RecordBlock& rows, const std::string& null_text) {
  return Delimited(rows, null_text, ',', "\r\n", CsvField);
}

std::string FormatTsv(const RecordBlock& rows, const std::string& null_text) {
  return Delimited(rows, null_text, '\t', "\n", TsvField);
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const std::size_t n = Utf8SequenceLength(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

// one_line changes only the white space, never the content.
std::string ListJson(const NamedRows& list, bool one_line) {
  const auto& [name, rows] = list;
  const char* rows_at = one_line ? "\"rows\":" : "\n  \"rows\":";
  const char* row_at = one_line ? "[" : "\n   [";
  std::string out = "{\"name\":" + JsonString(name) + ",\"fields\":[";
  if (rows) {
    for (std::size_t c = 0; c < rows->field_count(); ++c) {
      const FieldInfo& f = rows->field(c);
      if (c) out += ",";
      out += "{\"name\":" + JsonString(f.name) + ",\"type\":" + JsonString(DataTypeName(f.type)) +
             ",\"type_code\":" + std::to_string(static_cast<int>(f.type)) +
             ",\"defined_size\":" + std::to_string(f.defined_size) +
             ",\"nullable\":" + (f.nullable ? "true" : "false") + "}";
    }
}
  out += "],";
  out += rows_at;
  // A null set ends as "fields":[],"rows":null, whereas a set that merely has no rows keeps its
  // fields and ends with "rows":[].
  if (!rows) return out + "null}";
  out += "[";
  for (std::uint64_t r = 0; r < rows->row_count(); ++r) {
    if (r) out += ",";
    out += row_at;
    for (std::size_t c = 0; c < rows->field_count(); ++c) {
      if (c) out += ",";
      out += JsonValue(rows->Value(c, r), rows->field(c).type);
    }
    out += "]";
  }
  return out + "]}";
}

std::string FormatJson(const std::vector<NamedRows>& lists) {
  std::string out = "{\"lists\":[";
  for (std::size_t l = 0; l < lists.size(); ++l) {
    if (l) out += ",";
    out += "\n " + ListJson(lists[l], false);
  }
  out += "\n]}\n";
  return out;
}

}  // namespace tarnwick::cli
