/*
 * Collects a query's values column by column and turns them into one sealed record-set block.
 * Appends fill each column's own buffers and raise its count, and the row count kept by EndRow
 * must agree with those counts. When a text heap outgrows its private buffer, GrowHeap may move it
 * into the block's future region, at the offset Finish will later compute for it. Finish settles
 * untyped columns, sizes everything, copies what is not yet in place, then seals the region and
 * hands it to RecordBlock::Open. Columns are declared first, values follow row by row, and Finish
 * comes last.
 */
#include "platform/records/record_block_builder.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "platform/base/automation_error.h"

namespace tarnwick {
namespace {

// Rounds up to a multiple of 8, so 13 becomes 16 and 16 stays 16; the layout relies on it to start
// each part on an 8-byte boundary.
std::uint64_t Align8(std::uint64_t n) { return (n + 7) & ~std::uint64_t{7}; }

// memcpy that accepts the null pointer of an empty vector.
void Copy(std::byte* to, const void* from, std::size_t n) {
  if (n) std::memcpy(to, from, n);
}

}  // namespace

namespace {

// The default storage: an 8-byte aligned, zero-filled heap buffer, which
// grows with realloc (a large one by remapping its pages).
class HeapRegion final : public BlockRegion {
 public:
  explicit HeapRegion(std::size_t size) : size_(size) {
    data_ = static_cast<std::byte*>(std::calloc(size ? size : 1, 1));
    if (!data_) throw OutOfMemory();
  }
  ~HeapRegion() override { std::free(data_); }
  std::span<std::byte> writable() override { return {data_, size_}; }
  bool Resize(std::size_t size) override {
    // If realloc fails, data_ still owns the old buffer and the destructor frees it. The new tail
    // is cleared by hand since realloc leaves it undefined, and Finish counts on zeros there.
    void* p = std::realloc(data_, size ? size : 1);
    if (!p) throw OutOfMemory();
    data_ = static_cast<std::byte*>(p);
    if (size > size_) std::memset(data_ + size_, 0, size - size_);
    size_ = size;
    return true;
  }
  // Hands the buffer to a shared owner without moving it. data_ becomes null, so the destructor
  // frees nothing and the region must not be written afterwards.
  SealedBlock Seal() override {
    std::shared_ptr<std::byte[]> buffer(std::exchange(data_, nullptr), [](std::byte* q) { std::free(q); });
    return SealedBlock{{buffer.get(), size_}, std::shared_ptr<const void>(buffer, buffer.get()), nullptr};
  }

 private:
  static AutomationError OutOfMemory() {
    return AutomationError(hresult::kOutOfMemory, source::kRecordset, "Out of memory.");
  }
  std::size_t size_;
  std::byte* data_ = nullptr;
};

}  // namespace

std::unique_ptr<BlockRegion> NewHeapRegion(std::size_t size) { return std::make_unique<HeapRegion>(size); }

RecordBlockBuilder::Heap::Heap(Heap&& o) noexcept
    : data(std::exchange(o.data, nullptr)),
      size(std::exchange(o.size, 0)),
      capacity(std::exchange(o.capacity, 0)),
      in_region(std::exchange(o.in_region, false)) {}

RecordBlockBuilder::Heap& RecordBlockBuilder::Heap::operator=(Heap&& o) noexcept {
  if (this != &o) {
    // Bytes in the region belong to region_, so only a malloc'd buffer is freed here; the emptied
    // source then has nothing to free.
    if (!in_region) std::free(data);
    data = std::exchange(o.data, nullptr);
    size = std::exchange(o.size, 0);
    capacity = std::exchange(o.capacity, 0);
    in_region = std::exchange(o.in_region, false);
  }
  return *this;
}

RecordBlockBuilder::Heap::~Heap() {
  if (!in_region) std::free(data);
}

RecordBlockBuilder::~RecordBlockBuilder() = default;

void RecordBlockBuilder::AddColumn(std::string name, DataType type, std::uint32_t defined_size,
                                   bool nullable) {
  if (rows_ != 0) throw std::logic_error("RecordBlockBuilder: columns come before rows");
  Column c;
  c.name = std::move(name);
  c.type = type;
  // An untyped column gets storage 0, which matches no expected storage, so its first value goes
  // through SettleFor.
  c.storage = type == DataType::kEmpty ? Storage{} : StorageOf(type);
  c.defined_size = defined_size;
  c.nullable = nullable;
  columns_.push_back(std::move(c));
}

void RecordBlockBuilder::SetColumnType(std::size_t column, DataType type) {
  Column& c = columns_[column];
  // Placeholders can be rebuilt while all rows are NULL; once a real value is stored, a change
  // would lose it.
  if (c.values == 0) Settle(c, type);
}

void RecordBlockBuilder::Settle(Column& c, DataType type) {
  // A column whose type came late: rows so far were NULL; give them the
  // placeholders of the storage now chosen. It holds no bytes yet.
  c.type = type;
  c.storage = StorageOf(type);
  if (c.storage == Storage::kBytes) {
    c.fixed.clear();
    c.offsets.assign_zero(c.count);
  } else {
    c.offsets.clear();
    c.fixed.assign_zero(c.count);
  }
}

void RecordBlockBuilder::SettleFor(Column& c, Storage expected) {
  // Next calls this before it raises the count, so Settle creates placeholders for the earlier
  // rows only. After three NULLs, a first double gives three zeros and then the value.
  if (c.type == DataType::kEmpty) {
    Settle(c, expected == Storage::kInt64     ? DataType::kBigInt
              : expected == Storage::kFloat64 ? DataType::kDouble
                                              : DataType::kVarWChar);
    return;
  }
  throw std::logic_error("RecordBlockBuilder: value of the wrong storage");
}

void RecordBlockBuilder::MarkNull(Column& c) {
  // AppendNull has already counted the row, hence the minus one. Row 10 sets bit 2 of byte 1. The
  // bitmap ends at the last NULL's byte, and the zero-filled region supplies the rest.
  const std::uint64_t row = c.count - 1;
  if (c.nulls.size() <= row / 8) c.nulls.resize(row / 8 + 1, 0);
  c.nulls[row / 8] |= static_cast<std::uint8_t>(1u << (row % 8));
  c.has_nulls = true;
}

void RecordBlockBuilder::AppendNull(std::size_t column) {
  Column& c = columns_[column];
  ++c.count;
  // A placeholder keeps later rows at their index: an unchanged end offset makes an empty text, 0
  // fills a number. An untyped column stores none until Settle. The values counter stays as it is,
  // so the type may still change.
  if (c.type != DataType::kEmpty) {
    if (c.storage == Storage::kBytes)
      c.offsets.push_back(c.heap.size);
    else
      c.fixed.push_back(0);
  }
  MarkNull(c);
}

void RecordBlockBuilder::AppendDouble(std::size_t column, double v) {
  std::int64_t bits;
  std::memcpy(&bits, &v, 8);
  Next(column, Storage::kFloat64).fixed.push_back(bits);
}

void RecordBlockBuilder::BeginBytes(std::size_t column) { Next(column, Storage::kBytes); }

void RecordBlockBuilder::MoreBytes(std::size_t column, std::string_view piece) { PutBytes(columns_[column], piece); }

void RecordBlockBuilder::EndBytes(std::size_t column) {
  Column& c = columns_[column];
  c.offsets.push_back(c.heap.size);
}

// Must match the order and rounding of Finish, whose data_offset for the in-place column has to
// equal in_place_at_. Columns named Id and Description give 64 + 2 * 64 + 8 + 16 = 216.
std::uint64_t RecordBlockBuilder::PrefixSize() const {
  std::uint64_t size = sizeof(block::Header) + columns_.size() * sizeof(block::ColumnDesc);
  for (const Column& c : columns_) size += Align8(c.name.size());
  return size;
}

void RecordBlockBuilder::GrowHeap(Column& c, std::size_t more) {
  Heap& h = c.heap;
  if (more > SIZE_MAX / 2 - h.size) throw std::bad_alloc();
  const std::size_t wanted = h.size + more;
  if (h.in_region) {
    // An eighth more each time (at least 1 MiB): few remappings, and the
    // slack a heap region zero-fills ahead of the rows stays under an eighth.
    const std::size_t capacity = std::max(wanted, h.capacity + std::max<std::size_t>(h.capacity / 8, 1 << 20));
    region_->Resize(in_place_at_ + capacity);
    // Resizing may move the region, so the window's address is taken again; the offset stays the
    // same.
    h.data = reinterpret_cast<char*>(region_->writable().data() + in_place_at_);
    h.capacity = capacity;
    return;
  }
  // Doubling keeps the number of copies low: a full 256-byte buffer that needs 10 more becomes
  // 512, while a piece of 5000 gets exactly the 5256 that are wanted.
  const std::size_t capacity = std::max(wanted, h.capacity < 64 ? 256 : h.capacity * 2);
  if (wanted > kInPlaceFrom && !region_ && regions_grow_ && MoveInPlace(c, capacity)) return;
  void* p = std::realloc(h.data, capacity);
  if (!p) throw std::bad_alloc();
  h.data = static_cast<char*>(p);
  h.capacity = capacity;
}

// Lays the block's region out with room for the column names and header,
// then `c`'s bytes, which are moved there.
bool RecordBlockBuilder::MoveInPlace(Column& c, std::size_t capacity) {
  const std::uint64_t at = PrefixSize();
  std::unique_ptr<BlockRegion> region = storage_ ? storage_->Allocate(at + capacity) : NewHeapRegion(at + capacity);
  // Asks for the size just allocated, to learn whether this region can grow at all. If not, the
  // column stays in its own buffer, and regions_grow_ stops later attempts.
  if (!region->Resize(at + capacity)) {
    regions_grow_ = false;
    return false;
  }
  char* to = reinterpret_cast<char*>(region->writable().data() + at);
  if (c.heap.size) std::memcpy(to, c.heap.data, c.heap.size);
  std::free(c.heap.data);
  c.heap.data = to;
  c.heap.capacity = capacity;
  c.heap.in_region = true;
  region_ = std::move(region);
  in_place_at_ = at;
  return true;
}

void RecordBlockBuilder::RefuseRow() const {
  // Checked first, so that a caller's wrong number of values is reported as such and not as a
  // limit. What remains after the row test can only be the byte limit.
  for (const Column& c : columns_)
    if (c.count != rows_) throw std::logic_error("RecordBlockBuilder: row with a missing or extra value");
  if (rows_ > limits_.max_rows)
    throw AutomationError(hresult::kOutOfMemory, source::kRecordset,
                          "The list has more rows than the server's limit of rows per list (" +
                              std::to_string(limits_.max_rows) + ").");
  throw AutomationError(hresult::kOutOfMemory, source::kRecordset,
                        "The list is larger than the server's limit of bytes per list (" +
                            std::to_string(limits_.max_bytes) + ").");
}

std::shared_ptr<const RecordBlock> RecordBlockBuilder::Finish(BlockStorage* storage) {
  if (storage && storage_ && storage != storage_)
    throw std::logic_error("RecordBlockBuilder: finished in another storage than it was made for");
  if (!storage) storage = storage_;
  if (region_ && storage != storage_) {
    // Told the storage only now: the bytes written in place go back to the
    // column, to be copied into a region of that storage.
    for (Column& c : columns_)
      if (c.heap.in_region) {
        char* own = static_cast<char*>(std::malloc(c.heap.size ? c.heap.size : 1));
        if (!own) throw std::bad_alloc();
        Copy(reinterpret_cast<std::byte*>(own), c.heap.data, c.heap.size);
        c.heap.data = own;
        c.heap.capacity = c.heap.size;
        c.heap.in_region = false;
      }
    region_.reset();
  }
  const std::uint64_t rows = rows_;
  const std::uint64_t ncols = columns_.size();
  const std::uint64_t bitmap = Align8((rows + 7) / 8);

  // First the sizes, then one buffer, then the copies. The column written
  // in place keeps its bytes where they are, right after the names.
  std::uint64_t size = sizeof(block::Header) + ncols * sizeof(block::ColumnDesc);
  std::vector<block::ColumnDesc> descs(ncols);
  std::vector<std::uint8_t> offset_width(ncols, 8);
  for (std::uint64_t i = 0; i < ncols; ++i) {
    descs[i].name_offset = size;
    size += Align8(columns_[i].name.size());
  }
  for (std::uint64_t i = 0; i < ncols; ++i) {
    const Column& c = columns_[i];
    if (c.heap.in_region) {
      descs[i].data_offset = size;
      size += Align8(c.heap.size);
    }
  }
  for (std::uint64_t i = 0; i < ncols; ++i) {
    Column& c = columns_[i];
    if (c.type == DataType::kEmpty) Settle(c, DataType::kVarWChar);
    block::ColumnDesc& d = descs[i];
    d.name_length = static_cast<std::uint32_t>(c.name.size());
    d.type = static_cast<std::uint16_t>(c.type);
    d.storage = static_cast<std::uint8_t>(c.storage);
    // The last end offset equals the heap size, so a heap of up to UINT32_MAX bytes fits 32-bit
    // offsets.
    if (c.storage == Storage::kBytes && !version_1_0_ && c.heap.size <= UINT32_MAX) {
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
    if (c.storage == Storage::kBytes) {
      size += Align8((rows + 1) * offset_width[i]);
      d.data_size = c.heap.size;
      if (!c.heap.in_region) {
        d.data_offset = size;
        size += Align8(c.heap.size);
      }
    } else {
      size += rows * 8;
    }
  }

  std::unique_ptr<BlockRegion> region = std::move(region_);
  if (region)
    region->Resize(size);  // grows the same way it grew before
  else
    region = storage ? storage->Allocate(size) : NewHeapRegion(size);
  // Taken after the resize, which may have moved the region. The in-place column's heap.data may
  // be stale by now and is not read again.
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
    if (c.storage == Storage::kBytes) {
      // Offsets are stored with a leading 0 (the region is zero-filled); the
      // builder kept end offsets.
      if (offset_width[i] == 8) {
        Copy(out + d.values_offset + 8, c.offsets.data(), rows * 8);
      } else {
        auto* narrow = reinterpret_cast<std::uint32_t*>(out + d.values_offset);
        const std::uint64_t* wide = c.offsets.data();
        // Texts ab, an empty one and xyz have end offsets 2, 2, 5 and are stored as 0, 2, 2, 5.
        for (std::uint64_t r = 0; r < rows; ++r) narrow[r + 1] = static_cast<std::uint32_t>(wide[r]);
      }
      if (!c.heap.in_region) Copy(out + d.data_offset, c.heap.data, c.heap.size);
    } else {
      Copy(out + d.values_offset, c.fixed.data(), rows * 8);
    }
    // Release the column's buffers at once: a large list should not be held twice.
    c = Column{};
  }
  columns_.clear();
  rows_ = 0;
  heap_bytes_ = 0;
  // Open checks the finished block like one from elsewhere, and the owner from Seal keeps its
  // bytes alive.
  SealedBlock sealed = region->Seal();
  return RecordBlock::Open(sealed.bytes, std::move(sealed.owner), sealed.file);
}

}  // namespace tarnwick
