/*
 * Turns a span of bytes into a readable record set by checking its layout first and building the
 * object around it afterwards. Checks run from the outside in: header, column table, then each
 * column's name, null bitmap, offsets and values, every step relying on the ranges proved before
 * it. The value bytes stay where they are; only the column descriptors are copied out, while field
 * names remain views into the block. The throwing entry point is a thin wrapper over the reporting
 * one, so both accept exactly the same blocks.
 */
#include "platform/records/record_block.h"

#include <cstring>

#include "platform/base/ascii_case.h"
#include "platform/base/automation_error.h"

namespace tarnwick {
namespace {

// Checks that [offset, offset + length) lies inside a block of `size` bytes,
// without overflowing.
bool InRange(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  // The order matters: the first test keeps the subtraction from wrapping. Adding instead could
  // wrap: offset 16 with length 2^64 - 8 sums to 8 and would pass for a small block.
  return offset <= size && length <= size - offset;
}

bool Aligned(std::uint64_t offset) { return offset % 8 == 0; }

// rows * width, or nullopt on overflow.
std::optional<std::uint64_t> Times(std::uint64_t rows, std::uint64_t width) {
  if (width != 0 && rows > UINT64_MAX / width) return std::nullopt;
  return rows * width;
}

}  // namespace

std::shared_ptr<const RecordBlock> RecordBlock::Open(std::span<const std::byte> bytes,
                                                     std::shared_ptr<const void> owner, const SharedFile* file) {
  std::string problem;
  auto block = TryOpen(bytes, std::move(owner), &problem, file);
  if (!block)
    throw AutomationError(hresult::kFail, source::kRecordset,
                          "The record set's data is damaged: " + problem + ".");
  return block;
}

// Returns null at the first failed check, with the reason in `problem` unless that pointer is
// null. On success the block shares ownership of the bytes through `owner`; `file` is stored as a
// plain pointer and not checked.
std::shared_ptr<const RecordBlock> RecordBlock::TryOpen(std::span<const std::byte> bytes,
                                                        std::shared_ptr<const void> owner,
                                                        std::string* problem, const SharedFile* file) {
  auto fail = [&](const char* why) -> std::shared_ptr<const RecordBlock> {
    if (problem) *problem = why;
    return nullptr;
  };
  const std::uint64_t size = bytes.size();
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % 8 != 0) return fail("block not 8-byte aligned");
  if (size < sizeof(block::Header)) return fail("block shorter than its header");
  block::Header h;
  std::memcpy(&h, bytes.data(), sizeof h);
  if (h.magic != block::kMagic) return fail("not a record-set block");
  if (h.version_major != block::kVersionMajor) return fail("unsupported block version");
  // Later range checks measure against `size`, so the header's own total must agree with the real
  // length of the span.
  if (h.total_size != size) return fail("block size does not match its header");
  if (h.header_size < sizeof(block::Header) || h.header_size > size) return fail("bad header size");
  if (h.column_count > block::kMaxColumns) return fail("too many columns");
  // Rows are bounded by the columns' sizes; without columns there are none.
  if (h.column_count == 0 && h.row_count != 0) return fail("rows without columns");
  auto desc_bytes = Times(h.column_count, sizeof(block::ColumnDesc));
  if (!Aligned(h.columns_offset) || !desc_bytes || !InRange(h.columns_offset, *desc_bytes, size))
    return fail("column table out of range");

  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<RecordBlock> rb(new RecordBlock());
  rb->bytes_ = bytes;
  rb->owner_ = std::move(owner);
  rb->shared_file_ = file;
  rb->rows_ = h.row_count;
  rb->columns_.resize(h.column_count);
  if (h.column_count)
    std::memcpy(rb->columns_.data(), bytes.data() + h.columns_offset, *desc_bytes);

  auto fixed_bytes = Times(h.row_count, 8);
  // A column of n byte values has n + 1 offsets. The largest row count is refused first because
  // adding 1 would wrap to 0.
  auto offsets_bytes = h.row_count == UINT64_MAX ? std::nullopt : Times(h.row_count + 1, 8);
  if (!fixed_bytes || !offsets_bytes) return fail("row count out of range");
  // One bit per row, rounded up: 9 rows need 1 + 1 = 2 bytes.
  const std::uint64_t bitmap_bytes = h.row_count / 8 + (h.row_count % 8 ? 1 : 0);

  rb->fields_.reserve(h.column_count);
  for (const block::ColumnDesc& c : rb->columns_) {
    if (!InRange(c.name_offset, c.name_length, size)) return fail("column name out of range");
    if (!IsKnownDataType(c.type)) return fail("unknown field type");
    // Narrow offsets are only a layout variant: the field reports kBytes, while the copied
    // descriptor keeps the original storage code.
    const bool narrow_offsets = c.storage == block::kStorageBytes32;
    const auto storage = narrow_offsets ? Storage::kBytes : static_cast<Storage>(c.storage);
    if (storage != Storage::kInt64 && storage != Storage::kFloat64 && storage != Storage::kBytes)
      return fail("unknown column storage");
    if (c.flags & block::kColumnHasNulls) {
      if (!InRange(c.nulls_offset, bitmap_bytes, size)) return fail("null bitmap out of range");
    }
    if (!Aligned(c.values_offset)) return fail("column values misaligned");
    if (storage == Storage::kBytes) {
      const std::uint64_t width = narrow_offsets ? 4 : 8;
      // Halving turns 8-byte entries into 4-byte ones: 3 rows give 32 bytes of wide offsets or 16
      // of narrow.
      const std::uint64_t offsets_size = narrow_offsets ? *offsets_bytes / 2 : *offsets_bytes;
      if (!InRange(c.values_offset, offsets_size, size)) return fail("column offsets out of range");
      if (!InRange(c.data_offset, c.data_size, size)) return fail("column data out of range");
      // Offsets must start at 0, never decrease and end at the heap's size,
      // so that every value lies inside the heap.
      const std::byte* p = bytes.data() + c.values_offset;
      std::uint64_t prev = 0;
      // Runs to row_count inclusive to cover the closing offset. Offsets 0, 3, 3, 7 with a data
      // size of 7 pass as values of 3, 0 and 4 bytes; equal neighbours mean an empty value.
      for (std::uint64_t r = 0; r <= h.row_count; ++r) {
        std::uint64_t off = 0;
        if (narrow_offsets) {
          std::uint32_t narrow;
          std::memcpy(&narrow, p + r * width, 4);
          off = narrow;
        } else {
          std::memcpy(&off, p + r * width, 8);
        }
        if ((r == 0 && off != 0) || off < prev) return fail("column offsets not ascending");
        prev = off;
      }
      if (prev != c.data_size) return fail("column offsets do not end at the data size");
    } else {
      if (!InRange(c.values_offset, *fixed_bytes, size)) return fail("column values out of range");
      // A Boolean held as an integer is 0 (False) or 1 (True), nothing else.
      if (storage == Storage::kInt64 && c.type == static_cast<std::uint16_t>(DataType::kBoolean)) {
        const std::byte* p = bytes.data() + c.values_offset;
        // The null bitmap is not consulted, so NULL rows must hold 0 or 1 as well.
        for (std::uint64_t r = 0; r < h.row_count; ++r) {
          std::int64_t v;
          std::memcpy(&v, p + r * 8, 8);
          if (v != 0 && v != 1) return fail("Boolean column holds a value other than 0 and 1");
        }
      }
    }
    rb->fields_.push_back(FieldInfo{
        std::string_view(reinterpret_cast<const char*>(bytes.data() + c.name_offset), c.name_length),
        static_cast<DataType>(c.type), storage, c.defined_size,
        (c.flags & block::kColumnNullable) != 0});
  }
  return rb;
}

std::optional<std::size_t> RecordBlock::FieldIndex(std::string_view name) const {
  // Fields were added in column order, so the index also serves as the column index. When names
  // repeat, the first one wins.
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (EqualsIgnoreCase(fields_[i].name, name)) return i;
  return std::nullopt;
}

}  // namespace tarnwick
