#include "tools/table_format.h"

#include <algorithm>
#include <vector>

namespace tarnwick {
namespace {

// Display width of UTF-8 text: one column per code point (combining and
// wide characters are rare in lookup lists).
std::size_t Width(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

bool RightAligned(Storage storage, DataType type) {
  return (storage == Storage::kInt64 || storage == Storage::kFloat64) && type != DataType::kBoolean &&
         type != DataType::kDate && type != DataType::kDBDate && type != DataType::kDBTimeStamp;
}

}  // namespace

std::string FormatTable(const std::shared_ptr<const RecordBlock>& rows, std::string_view null_text) {
  const std::size_t ncols = rows->field_count();
  std::vector<std::vector<std::string>> cells(rows->row_count() + 1, std::vector<std::string>(ncols));
  std::vector<std::size_t> widths(ncols, 0);
  for (std::size_t c = 0; c < ncols; ++c) {
    cells[0][c] = std::string(rows->field(c).name);
    for (std::uint64_t r = 0; r < rows->row_count(); ++r) {
      const Variant v = rows->Value(c, r);
      std::string text = v.IsNull() ? std::string(null_text) : v.ToString();
      // Keep one row on one line.
      std::replace_if(text.begin(), text.end(), [](char ch) { return ch == '\n' || ch == '\r' || ch == '\t'; }, ' ');
      cells[r + 1][c] = std::move(text);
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
