#include "tools/table_format.h"

#include <langinfo.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/base/utf8.h"
#include "tools/value_text.h"

namespace tarnwick {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// What a terminal can show on one line: tabs and line breaks become spaces,
// other control characters (C0, DEL, C1) and bytes that are not UTF-8
// become U+FFFD, so that no cell moves the cursor or starts an escape.
std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const std::size_t n = Utf8SequenceLength(s);
    const char32_t cp = n ? Utf8CodePoint(s.substr(0, n)) : 0xFFFD;
    if (cp == '\t' || cp == '\n' || cp == '\r') out += ' ';
    else if (n == 0 || cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) out += kReplacement;
    else out.append(s.substr(0, n));
    s.remove_prefix(n ? n : 1);
  }
  return out;
}

// The columns printable UTF-8 text takes on a terminal: wcswidth in the
// locale's character set (setlocale(LC_CTYPE, "") by the program), so a
// CJK character takes two and a combining mark none. A character the
// locale cannot measure (wcwidth -1: a locale that is not UTF-8, or a code
// point it does not know) counts as one, as most terminals show it.
std::size_t Width(std::string_view s) {
  std::wstring wide;
  while (!s.empty()) {
    const std::size_t n = std::max<std::size_t>(1, Utf8SequenceLength(s));
    wide += static_cast<wchar_t>(Utf8CodePoint(s.substr(0, n)));
    s.remove_prefix(n);
  }
  if (const int w = ::wcswidth(wide.c_str(), wide.size()); w >= 0) return static_cast<std::size_t>(w);
  std::size_t width = 0;
  for (const wchar_t c : wide) {
    const int w = ::wcwidth(c);
    width += w < 0 ? 1 : static_cast<std::size_t>(w);
  }
  return width;
}

bool RightAligned(Storage storage, DataType type) {
  return (storage == Storage::kInt64 || storage == Storage::kFloat64) && type != DataType::kBoolean &&
         type != DataType::kDate && type != DataType::kDBDate && type != DataType::kDBTimeStamp;
}

}  // namespace

std::string UseUtf8Widths() {
  const char* user = std::setlocale(LC_CTYPE, "");
  if (user && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return user;
  const char* utf8 = std::setlocale(LC_CTYPE, "C.UTF-8");
  if (utf8) return utf8;
  // No UTF-8 locale at all: one column a character, as Width falls back to.
  const char* any = std::setlocale(LC_CTYPE, user ? "" : "C");
  return any ? any : "C";
}

std::string FormatTable(const std::shared_ptr<const RecordBlock>& rows, std::string_view null_text) {
  const std::size_t ncols = rows->field_count();
  std::vector<std::vector<std::string>> cells(rows->row_count() + 1, std::vector<std::string>(ncols));
  std::vector<std::size_t> widths(ncols, 0);
  for (std::size_t c = 0; c < ncols; ++c) {
    cells[0][c] = Printable(rows->field(c).name);
    for (std::uint64_t r = 0; r < rows->row_count(); ++r) {
      const Variant v = rows->Value(c, r);
      // Keep one row on one line, and the terminal's cursor where the
      // widths say it is.
      cells[r + 1][c] = Printable(v.IsNull() ? null_text : ValueText(v, rows->field(c).type));
    }
    for (const auto& row : cells) widths[c] = std::max(widths[c], Width(row[c]));
  }

  std::string out;
  auto emit_row = [&](const std::vector<std::string>& row, bool header) {
    for (std::size_t c = 0; c < ncols; ++c) {
      const std::size_t pad = widths[c] - Width(row[c]);
      const bool right = !header && RightAligned(rows->field(c).storage, rows->field(c).type);
      if (c) out += "  ";
      if (right) out.append(pad, ' ');
      out += row[c];
      if (!right && c + 1 < ncols) out.append(pad, ' ');
    }
    out += '\n';
  };
  emit_row(cells[0], true);
  for (std::size_t c = 0; c < ncols; ++c) {
    if (c) out += "  ";
    out.append(widths[c], '-');
  }
  out += '\n';
  for (std::size_t r = 1; r < cells.size(); ++r) emit_row(cells[r], false);
  out += "(" + std::to_string(rows->row_count()) + (rows->row_count() == 1 ? " row)\n" : " rows)\n");
  return out;
}

}  // namespace tarnwick
