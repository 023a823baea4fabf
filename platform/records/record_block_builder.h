// RecordBlockBuilder: collects rows from a driver and lays them out as one
// record-set block. Values are appended row by row, one per column in column
// order; each column keeps its values in its own amortised buffer, so a row
// costs no allocation of its own, and Finish copies the columns into the one
// block. Long texts are not copied twice: once a column's text and binary
// bytes pass kInPlaceFrom, and the storage's regions can grow, that column's
// bytes move into the block's own region and grow there (its first column
// to get there; the others are copied at the end). Not thread-safe; one
// builder per query.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/records/block_storage.h"
#include "platform/records/data_type.h"
#include "platform/records/pod_buffer.h"
#include "platform/records/record_block.h"

namespace tarnwick {

// How large one block may grow: a list past either bound fails while it is
// read, before the whole result is held. Bytes count the values (8 per
// number or offset, plus the text and binary bytes) as the block holds them.
struct BlockLimits {
  std::uint64_t max_rows = UINT64_MAX;
  std::uint64_t max_bytes = UINT64_MAX;
};

// The default storage's region: an 8-byte aligned, zero-filled heap buffer
// of `size` bytes, which sealing leaves where it is. Throws AutomationError
// (out of memory).
std::unique_ptr<BlockRegion> NewHeapRegion(std::size_t size);

class RecordBlockBuilder {
 public:
  // A column's bytes up to this size are kept apart from the block.
  static constexpr std::size_t kInPlaceFrom = 64 * 1024;

  // Blocks are laid out in `storage` (the heap when null), which outlives
  // the builder's Finish.
  explicit RecordBlockBuilder(BlockLimits limits = {}, BlockStorage* storage = nullptr)
      : limits_(limits), storage_(storage) {}
  RecordBlockBuilder(const RecordBlockBuilder&) = delete;
  RecordBlockBuilder& operator=(const RecordBlockBuilder&) = delete;
  ~RecordBlockBuilder();

  // Declares a column. All columns are declared before the first value.
  // A column whose type is kEmpty takes its type from its first non-NULL
  // value (for expressions whose type only the data tells); a column that
  // holds only NULLs then ends up as kVarWChar.
  void AddColumn(std::string name, DataType type, std::uint32_t defined_size, bool nullable);

  std::size_t column_count() const { return columns_.size(); }
  DataType column_type(std::size_t column) const { return columns_[column].type; }
  // Sets the type of a column that holds no non-NULL value yet (a kEmpty
  // column, or one whose type the first values change); later, no effect.
  void SetColumnType(std::size_t column, DataType type);

  // Appends the next value of `column` (the row is the column's own count).
  // A Boolean column keeps 1 for every non-zero value.
  void AppendNull(std::size_t column);
  void AppendInt64(std::size_t column, std::int64_t v) {
    Column& c = Next(column, Storage::kInt64);
    c.fixed.push_back(c.type == DataType::kBoolean ? v != 0 : v);
  }
  void AppendDouble(std::size_t column, double v);
  void AppendBytes(std::size_t column, std::string_view v) {
    Column& c = Next(column, Storage::kBytes);
    PutBytes(c, v);
    c.offsets.push_back(c.heap.size);
  }
  // Appends to a kBytes column piece by piece: Begin, any number of More,
  // End. For long values read in chunks.
  void BeginBytes(std::size_t column);
  void MoreBytes(std::size_t column, std::string_view piece);
  void EndBytes(std::size_t column);

  // Ends a row; every column must have received exactly one value. Throws
  // an AutomationError (0x8007000E) naming the limit once the rows or
  // their bytes pass the builder's limits.
  void EndRow() {
    ++rows_;
    bool whole = true;
    for (const Column& c : columns_) whole &= c.count == rows_;
    if (!whole || rows_ > limits_.max_rows || 8 * rows_ * columns_.size() + heap_bytes_ > limits_.max_bytes)
      RefuseRow();
  }
  std::uint64_t row_count() const { return rows_; }

  // Writes 64-bit text offsets throughout, as format 1.0 did, for readers
  // that know only 1.0. Otherwise a text column whose heap is under 4 GiB
  // gets 32-bit offsets.
  void WriteVersion1_0() { version_1_0_ = true; }

  // Lays out the block in one region of the builder's storage, seals it
  // and opens it. `storage`, when not null, is used by a builder made
  // without one (it must not differ from the builder's own).
  std::shared_ptr<const RecordBlock> Finish(BlockStorage* storage = nullptr);

 private:
  // A column's text and binary bytes: its own malloc'd buffer, or (for the
  // column written in place) a window of the block's region.
  struct Heap {
    Heap() = default;
    Heap(Heap&& o) noexcept;
    Heap& operator=(Heap&& o) noexcept;
    ~Heap();
    char* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
    bool in_region = false;
  };
  struct Column {
    std::string name;
    DataType type;
    Storage storage;                     // of `type`; none (0) while the type is kEmpty
    std::uint32_t defined_size;
    bool nullable;
    bool has_nulls = false;
    std::uint64_t count = 0;
    std::uint64_t values = 0;            // rows that are not NULL
    PodBuffer<std::int64_t> fixed;       // kInt64 / kFloat64 (bit-copied)
    PodBuffer<std::uint64_t> offsets;    // kBytes: end offset of each row
    Heap heap;                           // kBytes
    std::vector<std::uint8_t> nulls;     // bitmap, grown as rows come
  };
  // The column that takes the next value, of `expected` storage.
  Column& Next(std::size_t column, Storage expected) {
    Column& c = columns_[column];
    if (c.storage != expected) SettleFor(c, expected);
    ++c.count;
    ++c.values;
    return c;
  }
  void SettleFor(Column& c, Storage expected);
  [[noreturn]] void RefuseRow() const;
  void MarkNull(Column& c);
  void Settle(Column& c, DataType type);
  void PutBytes(Column& c, std::string_view v) {
    if (v.size() > c.heap.capacity - c.heap.size) GrowHeap(c, v.size());
    if (!v.empty()) std::memcpy(c.heap.data + c.heap.size, v.data(), v.size());
    c.heap.size += v.size();
    heap_bytes_ += v.size();
  }
  void GrowHeap(Column& c, std::size_t more);
  bool MoveInPlace(Column& c, std::size_t capacity);
  std::uint64_t PrefixSize() const;

  BlockLimits limits_;
  BlockStorage* storage_;
  std::vector<Column> columns_;
  std::uint64_t rows_ = 0;
  std::uint64_t heap_bytes_ = 0;  // every column's bytes
  bool version_1_0_ = false;
  // The block's region while a column is written in place, where its bytes
  // begin, and whether the storage's regions can grow at all.
  std::unique_ptr<BlockRegion> region_;
  std::uint64_t in_place_at_ = 0;
  bool regions_grow_ = true;
};

}  // namespace tarnwick
