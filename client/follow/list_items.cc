/*
 * Turns a record set into owned rows. ItemsOf takes the text from the first column, has ItemDataOf
 * copy the value from the second, and sorts with TextBefore if asked.
 */
#include "client/follow/list_items.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace tarnwick::client::follow {

ItemData ItemDataOf(const FieldValue& v) {
  ItemData d;
  d.kind = v.kind();
  switch (v.kind()) {
    case FieldValue::Kind::kNull:
      break;
    case FieldValue::Kind::kInt64:
    case FieldValue::Kind::kTimestamp:
      d.integer = v.AsInt64();
      break;
    case FieldValue::Kind::kBoolean:
      d.integer = v.AsBoolean() ? 1 : 0;
      break;
    case FieldValue::Kind::kDouble:
      d.real = v.AsDouble();
      break;
    case FieldValue::Kind::kText:
    case FieldValue::Kind::kBinary:
      d.bytes = std::string(v.AsBytes());
      break;
  }
  return d;
}

namespace {

bool TextBefore(std::string_view a, std::string_view b) {
  // Goes through unsigned char because std::tolower is undefined for negative values, which bytes
  // above 127 can be.
  const auto fold = [](char c) { return static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c))); };
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = fold(a[i]), y = fold(b[i]);
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  // "Apple" sorts before "apple" ('A' is 65, 'a' 97); equal texts give false, as the sort
  // requires.
  return a < b;  // only case differs: a fixed order all the same
}

}  // namespace

std::vector<ListItem> ItemsOf(const Recordset* rs, bool sort_by_text) {
  std::vector<ListItem> items;
  if (!rs) return items;
  // With one column, the displayed value serves as item data too.
  const bool has_item_data = rs->FieldCount() > 1;
  // Clamped because a negative count cast to size_t would ask for a huge allocation.
  items.reserve(static_cast<std::size_t>(std::max<std::int64_t>(rs->RecordCount(), 0)));
  for (auto row : *rs) {
    // ToString gives "" for NULL, which is what a combo box shows.
    const FieldValue shown = row[0];
    items.push_back({shown.ToString(), ItemDataOf(has_item_data ? row[1] : shown)});
  }
  if (sort_by_text)
    std::stable_sort(items.begin(), items.end(),
                     [](const ListItem& a, const ListItem& b) { return TextBefore(a.text, b.text); });
  return items;
}

}  // namespace tarnwick::client::follow
