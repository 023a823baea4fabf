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

#include "platform/records/block_storage.h"
#include "platform/records/data_type.h"
#include "platform/records/record_block_format.h"
#include "platform/records/variant.h"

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
                                                 std::shared_ptr<const void> owner, const SharedFile* file = nullptr);
  // Like Open, but reports the first problem instead of throwing.
  static std::shared_ptr<const RecordBlock> TryOpen(std::span<const std::byte> bytes,
                                                    std::shared_ptr<const void> owner,
                                                    std::string* problem, const SharedFile* file = nullptr);

  std::span<const std::byte> bytes() const { return bytes_; }
  // The sealed file that holds bytes(), kept alive by the block's owner;
  // null when the block lives elsewhere (the heap, a mapping of a client).
  const SharedFile* shared_file() const { return shared_file_; }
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
  // The validated descriptor of a column, for readers that walk a whole
  // column themselves (the client library's ColumnData).
  const block::ColumnDesc& Descriptor(std::size_t column) const { return columns_[column]; }

 private:
  RecordBlock() = default;
  const std::byte* base() const { return bytes_.data(); }

  std::span<const std::byte> bytes_;
  std::shared_ptr<const void> owner_;
  const SharedFile* shared_file_ = nullptr;
  std::uint64_t rows_ = 0;
  std::vector<block::ColumnDesc> columns_;  // copied out once validated
  std::vector<FieldInfo> fields_;
};

// The accessors are inline: reading every row of a list goes through them.
inline bool RecordBlock::IsNull(std::size_t column, std::uint64_t row) const {
  const block::ColumnDesc& c = columns_[column];
  if (!(c.flags & block::kColumnHasNulls)) return false;
  const auto byte = static_cast<unsigned char>(base()[c.nulls_offset + row / 8]);
  return (byte >> (row % 8)) & 1;
}

inline std::span<const std::int64_t> RecordBlock::Int64Column(std::size_t column) const {
  const block::ColumnDesc& c = columns_[column];
  if (static_cast<Storage>(c.storage) != Storage::kInt64) return {};
  return {reinterpret_cast<const std::int64_t*>(base() + c.values_offset), rows_};
}

inline std::span<const double> RecordBlock::Float64Column(std::size_t column) const {
  const block::ColumnDesc& c = columns_[column];
  if (static_cast<Storage>(c.storage) != Storage::kFloat64) return {};
  return {reinterpret_cast<const double*>(base() + c.values_offset), rows_};
}

inline std::string_view RecordBlock::BytesAt(std::size_t column, std::uint64_t row) const {
  const block::ColumnDesc& c = columns_[column];
  const char* heap = reinterpret_cast<const char*>(base() + c.data_offset);
  if (c.storage == block::kStorageBytes32) {
    const auto* offsets = reinterpret_cast<const std::uint32_t*>(base() + c.values_offset);
    return {heap + offsets[row], std::size_t{offsets[row + 1]} - offsets[row]};
  }
  if (static_cast<Storage>(c.storage) != Storage::kBytes) return {};
  const auto* offsets = reinterpret_cast<const std::uint64_t*>(base() + c.values_offset);
  return {heap + offsets[row], offsets[row + 1] - offsets[row]};
}

inline Variant RecordBlock::Value(std::size_t column, std::uint64_t row) const {
  if (IsNull(column, row)) return {};
  const FieldInfo& f = fields_[column];
  switch (f.storage) {
    case Storage::kInt64: {
      const std::int64_t v = Int64Column(column)[row];
      if (f.type == DataType::kBoolean) return Variant::Boolean(v != 0);
      if (IsTimestampType(f.type)) return Variant::Timestamp(v);
      return Variant::Int64(v);
    }
    case Storage::kFloat64:
      return Variant::Double(Float64Column(column)[row]);
    case Storage::kBytes: {
      const std::string_view b = BytesAt(column, row);
      return IsBinaryType(f.type) ? Variant::Binary(b) : Variant::Text(b);
    }
  }
  return {};
}

}  // namespace tarnwick
