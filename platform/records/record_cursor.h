// RecordCursor: one holder's read position over a shared RecordBlock, with
// the navigation that record-set users know (BOF/EOF as IsBOF/IsEOF, since
// EOF is a C macro; MoveFirst, MoveNext,
// MovePrevious, MoveLast, AbsolutePosition) and field access by index or
// name. The block is shared; each cursor is its holder's own, so moving one
// never moves another. Not thread-safe; the block it reads is.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/records/record_block.h"

namespace tarnwick {

class RecordCursor {
 public:
  // Starts on the first row (BOF and EOF both true for an empty set).
  explicit RecordCursor(std::shared_ptr<const RecordBlock> block);

  const std::shared_ptr<const RecordBlock>& block() const { return block_; }
  std::int64_t RecordCount() const { return static_cast<std::int64_t>(block_->row_count()); }
  std::size_t FieldCount() const { return block_->field_count(); }
  const FieldInfo& Field(std::size_t i) const { return block_->field(i); }

  bool IsBOF() const { return pos_ < 0 || RecordCount() == 0; }
  bool IsEOF() const { return pos_ >= RecordCount(); }
  void MoveFirst() { pos_ = 0; }
  void MoveLast() { pos_ = RecordCount() - 1; }
  void MoveNext() {
    if (IsEOF()) ThrowPastEnd();
    ++pos_;
  }
  void MovePrevious();
  // 1-based position of the current row; 0 when on BOF or EOF, as there is
  // no current row then.
  std::int64_t AbsolutePosition() const { return (IsBOF() || IsEOF()) ? 0 : pos_ + 1; }
  void SetAbsolutePosition(std::int64_t position);

  // Value of a field on the current row. Throws AutomationError on BOF/EOF,
  // for an index out of range or a name that is no field.
  Variant Value(std::size_t field) const {
    if (field >= FieldCount()) ThrowNoSuchField();
    return block_->Value(field, static_cast<std::uint64_t>(CurrentRow()));
  }
  Variant Value(std::string_view field_name) const;

 private:
  // Reading every row is the hot path: the checks stay inline, the throws
  // out of line.
  std::int64_t CurrentRow() const {
    if (IsBOF() || IsEOF()) ThrowNoCurrentRecord();
    return pos_;
  }
  [[noreturn]] static void ThrowPastEnd();
  [[noreturn]] static void ThrowNoCurrentRecord();
  [[noreturn]] static void ThrowNoSuchField();

  std::shared_ptr<const RecordBlock> block_;
  std::int64_t pos_ = 0;  // -1 = BOF, RecordCount() = EOF
};

}  // namespace tarnwick
