#include "platform/records/record_cursor.h"

#include "platform/base/automation_error.h"

namespace tarnwick {
namespace {
constexpr const char* kSource = "Tarnwick.Recordset";
// ADO's "Either BOF or EOF is True, or the current record has been deleted".
constexpr std::int32_t kNoCurrentRecord = static_cast<std::int32_t>(0x800A0BCD);
// ADO's "Item cannot be found in the collection".
constexpr std::int32_t kNoSuchField = static_cast<std::int32_t>(0x800A0CC1);
}  // namespace

RecordCursor::RecordCursor(std::shared_ptr<const RecordBlock> block) : block_(std::move(block)) {
  if (!block_) throw AutomationError(hresult::kInvalidArg, kSource, "No record set to read.");
}

void RecordCursor::ThrowPastEnd() {
  throw AutomationError(kNoCurrentRecord, kSource, "Cannot move past the end of the record set.");
}

void RecordCursor::ThrowNoCurrentRecord() {
  throw AutomationError(kNoCurrentRecord, kSource, "Either BOF or EOF is True: there is no current record.");
}

void RecordCursor::ThrowNoSuchField() {
  throw AutomationError(kNoSuchField, kSource, "The field index is out of range.");
}

void RecordCursor::MovePrevious() {
  if (pos_ < 0) throw AutomationError(kNoCurrentRecord, kSource, "Cannot move before the start of the record set.");
  --pos_;
}

void RecordCursor::SetAbsolutePosition(std::int64_t position) {
  if (position < 1 || position > RecordCount())
    throw AutomationError(hresult::kInvalidArg, kSource, "The position is outside the record set.");
  pos_ = position - 1;
}

Variant RecordCursor::Value(std::string_view field_name) const {
  auto index = block_->FieldIndex(field_name);
  if (!index) throw AutomationError(kNoSuchField, kSource, "The record set has no field of that name.");
  return Value(*index);
}

}  // namespace tarnwick
