/*
 * Holds the checks and errors of a read position that runs from -1, before the first row, to the
 * row count, past the last. Each refusal throws before pos_ changes, so a failed move leaves the
 * cursor where it was.
 */
#include "platform/records/record_cursor.h"

#include "platform/base/automation_error.h"

namespace tarnwick {
namespace {
constexpr const char* kSource = source::kRecordset;
}  // namespace

RecordCursor::RecordCursor(std::shared_ptr<const RecordBlock> block) : block_(std::move(block)) {
  if (!block_) throw AutomationError(hresult::kInvalidArg, kSource, "No record set to read.");
}

void RecordCursor::ThrowPastEnd() {
  throw AutomationError(hresult::kNoCurrentRecord, kSource, "Cannot move past the end of the record set.");
}

void RecordCursor::ThrowNoCurrentRecord() {
  throw AutomationError(hresult::kNoCurrentRecord, kSource, "Either BOF or EOF is True: there is no current record.");
}

void RecordCursor::ThrowNoSuchField() {
  throw AutomationError(hresult::kNoSuchField, kSource, "The field index is out of range.");
}

void RecordCursor::MovePrevious() {
  // Row 0 may step back to -1, and a further step throws; past the end of three rows, 3 becomes 2,
  // the last row.
  if (pos_ < 0) throw AutomationError(hresult::kNoCurrentRecord, kSource, "Cannot move before the start of the record set.");
  --pos_;
}

void RecordCursor::SetAbsolutePosition(std::int64_t position) {
  if (position < 1 || position > RecordCount())
    throw AutomationError(hresult::kInvalidArg, kSource, "The position is outside the record set.");
  pos_ = position - 1;
}

Variant RecordCursor::Value(std::string_view field_name) const {
  auto index = block_->FieldIndex(field_name);
  // An unknown name is reported before a missing current row.
  if (!index) throw AutomationError(hresult::kNoSuchField, kSource, "The record set has no field of that name.");
  return Value(*index);
}

}  // namespace tarnwick
