#include "platform/records/record_block_builder.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/base/automation_error.h"

namespace tarnwick {
namespace {

std::uint64_t Align8(std::uint64_t n) { return (n + 7) & ~std::uint64_t{7}; }

// memcpy that accepts the null pointer of an empty vector.
void Copy(std::byte* to, const void* from, std::size_t n) {
  if (n) std::memcpy(to, from, n);
}

}  // namespace

namespace {

// The default storage: an 8-byte aligned, zero-filled heap buffer.
class HeapRegion final : public BlockRegion {
 public:
  explicit HeapRegion(std::size_t size) : size_(size) {
    void* p = std::calloc(size ? size : 1, 1);
    if (!p) throw AutomationError(hresult::kOutOfMemory, source::kRecordset, "Out of memory.");
    buffer_ = std::shared_ptr<std::byte[]>(static_cast<std::byte*>(p), [](std::byte* q) { std::free(q); });
  }
  std::span<std::byte> writable() override { return {buffer_.get(), size_}; }
  SealedBlock Seal() override {
    return SealedBlock{{buffer_.get(), size_}, std::shared_ptr<const void>(buffer_, buffer_.get()), nullptr};
  }

 private:
  std::size_t size_;
  std::shared_ptr<std::byte[]> buffer_;
};

}  // namespace

std::unique_ptr<BlockRegion> NewHeapRegion(std::size_t size) { return std::make_unique<HeapRegion>(size); }

void RecordBlockBuilder::AddColumn(std::string name, DataType type, std::uint32_t defined_size,
                                   bool nullable) {
  if (rows_ != 0) throw std::logic_error("RecordBlockBuilder: columns come before rows");
  Column c;
  c.name = std::move(name);
  c.type = type;
  c.defined_size = defined_size;
  c.nullable = nullable;
  columns_.push_back(std::move(c));
}

void RecordBlockBuilder::SetColumnType(std::size_t column, DataType type) {
  Column& c = columns_[column];
  if (c.values == 0) Settle(c, type);
}

void RecordBlockBuilder::Settle(Column& c, DataType type) {
  // A column whose type came late: rows so far were NULL; give them the
  // placeholders of the storage now chosen.
  c.type = type;
  c.heap.clear();
  if (StorageOf(type) == Storage::kBytes) {
    c.fixed.clear();
    c.offsets.assign(c.count, 0);
  } else {
    c.offsets.clear();
    c.fixed.assign(c.count, 0);
  }
}

RecordBlockBuilder::Column& RecordBlockBuilder::Next(std::size_t column, Storage expected) {
  Column& c = columns_[column];
  if (c.type == DataType::kEmpty) {
    Settle(c, expected == Storage::kInt64     ? DataType::kBigInt
              : expected == Storage::kFloat64 ? DataType::kDouble
                                              : DataType::kVarWChar);
  }
  if (StorageOf(c.type) != expected) throw std::logic_error("RecordBlockBuilder: value of the wrong storage");
  ++c.count;
  ++c.values;
  return c;
}

void RecordBlockBuilder::MarkNull(Column& c) {
  const std::uint64_t row = c.count - 1;
  if (c.nulls.size() <= row / 8) c.nulls.resize(row / 8 + 1, 0);
  c.nulls[row / 8] |= static_cast<std::uint8_t>(1u << (row % 8));
  c.has_nulls = true;
}

void RecordBlockBuilder::AppendNull(std::size_t column) {
  Column& c = columns_[column];
  ++c.count;
  if (c.type != DataType::kEmpty) {
    if (StorageOf(c.type) == Storage::kBytes)
      c.offsets.push_back(c.heap.size());
    else
      c.fixed.push_back(0);
  }
  MarkNull(c);
}

void RecordBlockBuilder::AppendInt64(std::size_t column, std::int64_t v) {
  Column& c = Next(column, Storage::kInt64);
  c.fixed.push_back(c.type == DataType::kBoolean ? v != 0 : v);
}

void RecordBlockBuilder::AppendDouble(std::size_t column, double v) {
  std::int64_t bits;
  std::memcpy(&bits, &v, 8);
  Next(column, Storage::kFloat64).fixed.push_back(bits);
}

void RecordBlockBuilder::AppendBytes(std::size_t column, std::string_view v) {
  Column& c = Next(column, Storage::kBytes);
  c.heap.append(v);
  c.offsets.push_back(c.heap.size());
}

void RecordBlockBuilder::BeginBytes(std::size_t column) { Next(column, Storage::kBytes); }

void RecordBlockBuilder::MoreBytes(std::size_t column, std::string_view piece) {
  columns_[column].heap.append(piece);
}

void RecordBlockBuilder::EndBytes(std::size_t column) {
  Column& c = columns_[column];
  c.offsets.push_back(c.heap.size());
}

void RecordBlockBuilder::EndRow() {
  ++rows_;
  std::uint64_t bytes = 0;
  for (const Column& c : columns_) {
    if (c.count != rows_) throw std::logic_error("RecordBlockBuilder: row with a missing or extra value");
    bytes += 8 * c.count + c.heap.size();
  }
  if (rows_ > limits_.max_rows)
    throw AutomationError(hresult::kOutOfMemory, source::kRecordset,
                          "The list has more rows than the server's limit of rows per list (" +
                              std::to_string(limits_.max_rows) + ").");
  if (bytes > limits_.max_bytes)
    throw AutomationError(hresult::kOutOfMemory, source::kRecordset,
                          "The list is larger than the server's limit of bytes per list (" +
                              std::to_string(limits_.max_bytes) + ").");
}

std::shared_ptr<const RecordBlock> RecordBlockBuilder::Finish(BlockStorage* storage) {
  const std::uint64_t rows = rows_;
  const std::uint64_t ncols = columns_.size();
  const std::uint64_t bitmap = Align8((rows + 7) / 8);

  // First the sizes, then one buffer, then the copies.
  std::uint64_t size = sizeof(block::Header) + ncols * sizeof(block::ColumnDesc);
  std::vector<block::ColumnDesc> descs(ncols);
  std::vector<std::uint8_t> offset_width(ncols, 8);
  for (std::uint64_t i = 0; i < ncols; ++i) {
    Column& c = columns_[i];
    if (c.type == DataType::kEmpty) Settle(c, DataType::kVarWChar);
    block::ColumnDesc& d = descs[i];
    d.name_offset = size;
    d.name_length = static_cast<std::uint32_t>(c.name.size());
    size += Align8(c.name.size());
    d.type = static_cast<std::uint16_t>(c.type);
    d.storage = static_cast<std::uint8_t>(StorageOf(c.type));
    if (StorageOf(c.type) == Storage::kBytes && !version_1_0_ && c.heap.size() <= UINT32_MAX) {
      d.storage = block::kStorageBytes32;
      offset_width[i] = 4;
    }
    d.flags = (c.nullable ? block::kColumnNullable : 0) | (c.has_nulls ? block::kColumnHasNulls : 0);
    d.defined_size = c.defined_size;
    if (c.has_nulls) {
      d.nulls_offset = size;
      size += bitmap;
    }
    d.values_offset = size;
    if (StorageOf(c.type) == Storage::kBytes) {
      size += Align8((rows + 1) * offset_width[i]);
      d.data_offset = size;
      d.data_size = c.heap.size();
      size += Align8(c.heap.size());
    } else {
      size += rows * 8;
    }
  }

  std::unique_ptr<BlockRegion> region =
      storage ? storage->Allocate(size) : NewHeapRegion(size);
  std::byte* out = region->writable().data();
  block::Header h{};
  h.magic = block::kMagic;
  h.version_major = block::kVersionMajor;
  h.version_minor = version_1_0_ ? 0 : block::kVersionMinor;
  h.total_size = size;
  h.row_count = rows;
  h.column_count = static_cast<std::uint32_t>(ncols);
  h.header_size = sizeof(block::Header);
  h.columns_offset = sizeof(block::Header);
  std::memcpy(out, &h, sizeof h);
  if (ncols) std::memcpy(out + h.columns_offset, descs.data(), ncols * sizeof(block::ColumnDesc));

  for (std::uint64_t i = 0; i < ncols; ++i) {
    Column& c = columns_[i];
    const block::ColumnDesc& d = descs[i];
    Copy(out + d.name_offset, c.name.data(), c.name.size());
    if (c.has_nulls) Copy(out + d.nulls_offset, c.nulls.data(), c.nulls.size());
    if (StorageOf(c.type) == Storage::kBytes) {
      // Offsets are stored with a leading 0 (the region is zero-filled); the
      // builder kept end offsets.
      if (offset_width[i] == 8) {
        Copy(out + d.values_offset + 8, c.offsets.data(), rows * 8);
      } else {
        auto* narrow = reinterpret_cast<std::uint32_t*>(out + d.values_offset);
        for (std::uint64_t r = 0; r < rows; ++r) narrow[r + 1] = static_cast<std::uint32_t>(c.offsets[r]);
      }
      Copy(out + d.data_offset, c.heap.data(), c.heap.size());
    } else {
      Copy(out + d.values_offset, c.fixed.data(), rows * 8);
    }
    // Release the column's buffers at once: a large list should not be held twice.
    c = Column{};
  }
  columns_.clear();
  rows_ = 0;
  SealedBlock sealed = region->Seal();
  return RecordBlock::Open(sealed.bytes, std::move(sealed.owner), sealed.file);
}

}  // namespace tarnwick
