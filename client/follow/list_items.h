// The rows of one list as the toolkit models keep them: owned copies of
// the display text and the item data, which outlive the record set and
// may cross threads (a record set belongs to its session's thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarnwick/field_value.h"
#include "tarnwick/recordset.h"

namespace tarnwick::client::follow {

// A field's value, owned. Two values are equal when kind and value are:
// the integer 1, the text "1" and True are three different item data.
struct ItemData {
  FieldValue::Kind kind = FieldValue::Kind::kNull;
  std::int64_t integer = 0;  // kInt64, kTimestamp (microseconds), kBoolean (0/1)
  double real = 0;           // kDouble
  std::string bytes;         // kText, kBinary
  friend bool operator==(const ItemData&, const ItemData&) = default;
};

struct ListItem {
  std::string text;  // the display column; "" for NULL
  ItemData data;     // the item-data column (the display column when there is none)
  friend bool operator==(const ListItem&, const ListItem&) = default;
};

ItemData ItemDataOf(const FieldValue& v);

// The record set's rows in order; with `sort_by_text`, stably ordered by
// their text (ASCII letters case folded, then byte order). Null: none.
std::vector<ListItem> ItemsOf(const Recordset* rs, bool sort_by_text);

}  // namespace tarnwick::client::follow
