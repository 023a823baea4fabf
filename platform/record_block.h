// RecordBlock: an immutable, validated record set held in one contiguous
// byte block (layout in record_block_format.h). A block is shared by every
// holder through std::shared_ptr<const RecordBlock>; it never changes after
// Open, so any number of threads and cursors may read it.
//
// Open validates every length and offset once, so that the accessors below
// can read without further checks: a block may come from another process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data_type.h"
#include "platform/record_block_format.h"
#include "platform/variant.h"

namespace tarnwick {

struct FieldInfo {
  std::string_view name;
  DataType type;
  Storage storage;
  std::uint32_t defined_size;
  bool nullable;
};

class RecordBlock {
 public:
  // Validates `bytes` and returns a block that reads them in place. `owner`
  // keeps the bytes alive (a heap buffer, a mapping) for as long as the block
  // lives. Throws AutomationError when the bytes are not a valid block.
  static std::shared_ptr<const RecordBlock> Open(std::span<const std::byte> bytes,
                                                 std::shared_ptr<const void> owner, int shared_fd = -1);
  // Like Open, but reports the first problem instead of throwing.
  static std::shared_ptr<const RecordBlock> TryOpen(std::span<const std::byte> bytes,
                                                    std::shared_ptr<const void> owner,
                                                    std::string* problem, int shared_fd = -1);

  std::span<const std::byte> bytes() const { return bytes_; }
  // A sealed memory file that holds exactly bytes(), owned by the block (it
  // lives as long as the block); -1 when the block lives elsewhere.
  int shared_fd() const { return shared_fd_; }
  std::uint64_t row_count() const { return rows_; }
  std::size_t field_count() const { return columns_.size(); }
  const FieldInfo& field(std::size_t i) const { return fields_[i]; }
  // Index of the field with this name (ASCII case-insensitive), if any.
  std::optional<std::size_t> FieldIndex(std::string_view name) const;

  bool IsNull(std::size_t column, std::uint64_t row) const;
  Variant Value(std::size_t column, std::uint64_t row) const;

  // Bulk access to a whole column. Int64Column and Float64Column are empty
  // for columns of another storage; NULL rows hold 0 there.
  std::span<const std::int64_t> Int64Column(std::size_t column) const;
  std::span<const double> Float64Column(std::size_t column) const;
  std::string_view BytesAt(std::size_t column, std::uint64_t row) const;

 private:
  RecordBlock() = default;
  const std::byte* base() const { return bytes_.data(); }

  std::span<const std::byte> bytes_;
  std::shared_ptr<const void> owner_;
  int shared_fd_ = -1;
  std::uint64_t rows_ = 0;
  std::vector<block::ColumnDesc> columns_;  // copied out once validated
  std::vector<FieldInfo> fields_;
};

}  // namespace tarnwick
