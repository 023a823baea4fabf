// Renders a record set as an aligned text table for terminals: a header row
// with the field names, a rule, then one line per row. NULL is shown as
// "NULL" by default, or as `null_text` (text that is literally the same
// cannot be told apart only in this view; the machine-readable formats
// keep them apart). Numbers are
// right-aligned, text left-aligned. Reads through its own cursor.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/records/record_block.h"

namespace tarnwick {

std::string FormatTable(const std::shared_ptr<const RecordBlock>& rows, std::string_view null_text = "NULL");

}  // namespace tarnwick
