/*
 * Turns a descriptor of a record-set file, or a slice of one, into a Recordset, and answers the
 * public calls on it. Opening maps the file, has RecordBlock::Open check the bytes, and wraps
 * mapping and block in an Impl. Navigation and Value then share that Impl's one cursor, while
 * iterators and Row go by row number and leave the cursor alone. RecordsetCache::Open takes the
 * same path but first looks for a mapping and block still in use.
 */
#include "tarnwick/recordset.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "client/recordset_impl.h"
#include "platform/base/automation_error.h"
#include "platform/records/data_type.h"
#include "platform/records/variant.h"

namespace tarnwick::client {
namespace {

std::shared_ptr<const bus::ReadOnlyMapping> MapFile(int fd) {
  return std::make_shared<const bus::ReadOnlyMapping>(bus::ReadOnlyMapping::Map(fd));
}

// The index counts from zero, so with 3 fields 2 is the last accepted and 3 throws. Field lookups
// by index go through here before touching the block.
const FieldInfo& FieldAt(const RecordCursor& rows, std::size_t i) {
  if (i >= rows.FieldCount())
    throw AutomationError(hresult::kNoSuchField, source::kRecordset, "The field index is out of range.");
  return rows.Field(i);
}

// `bytes` must lie inside `file`. The block gets its own reference to the mapping, so `file` may
// be moved only after that call.
std::shared_ptr<Recordset> Open(std::shared_ptr<const bus::ReadOnlyMapping> file, std::span<const std::byte> bytes) {
  auto block = RecordBlock::Open(bytes, file);
  return Recordset::Impl::Make(std::move(file), std::move(block));
}

}  // namespace


// FieldType hands out types as plain 16-bit numbers; these functions cast them back to DataType.
bool IsBinaryType(std::uint16_t type) { return tarnwick::IsBinaryType(static_cast<DataType>(type)); }
bool IsDateType(std::uint16_t type) { return IsTimestampType(static_cast<DataType>(type)); }
std::string TypeName(std::uint16_t type) { return std::string(DataTypeName(static_cast<DataType>(type))); }

std::shared_ptr<Recordset> Recordset::Impl::Make(std::shared_ptr<const bus::ReadOnlyMapping> mapping,
                                                 std::shared_ptr<const RecordBlock> block) {
  return std::make_shared<Recordset>(std::make_shared<Impl>(std::move(mapping), std::move(block)));
}

RecordCursor Recordset::Impl::At(std::int64_t row) const {
  RecordCursor c(Block());
  // Rows count from zero but cursor positions from one: row 0 is position 1.
  c.SetAbsolutePosition(row + 1);
  return c;
}

Recordset::Recordset(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Recordset::~Recordset() = default;
// A copy shares the Impl and so the cursor: MoveNext on one moves the other too.
Recordset::Recordset(const Recordset&) = default;
Recordset& Recordset::operator=(const Recordset&) = default;

Recordset::iterator Recordset::begin() const { return iterator(impl_, 0); }
// One past the last zero-based row, so an empty record set has begin equal to end.
Recordset::iterator Recordset::end() const { return iterator(impl_, RecordCount()); }

FieldValue Recordset::Row::operator[](std::size_t field) const { return FieldValue(rows_->At(row_).Value(field)); }
FieldValue Recordset::Row::operator[](std::string_view field) const {
  return FieldValue(rows_->At(row_).Value(field));
}

std::shared_ptr<Recordset> Recordset::FromFile(int fd) {
  auto file = MapFile(fd);
  // Taken before `file` is moved from, which leaves it null. The span points into the mapping
  // itself, so it outlives the move.
  const auto bytes = file->bytes();
  return Open(std::move(file), bytes);
}

std::shared_ptr<Recordset> Recordset::FromFile(int fd, std::uint64_t offset, std::uint64_t size) {
  auto file = MapFile(fd);
  const auto bytes = file->Slice(offset, size);
  return Open(std::move(file), bytes);
}

std::int64_t Recordset::RecordCount() const { return impl_->cursor.RecordCount(); }
std::size_t Recordset::FieldCount() const { return impl_->cursor.FieldCount(); }
std::string Recordset::FieldName(std::size_t i) const { return std::string(FieldAt(impl_->cursor, i).name); }
std::uint16_t Recordset::FieldType(std::size_t i) const {
  return static_cast<std::uint16_t>(FieldAt(impl_->cursor, i).type);
}
std::uint32_t Recordset::FieldDefinedSize(std::size_t i) const { return FieldAt(impl_->cursor, i).defined_size; }
bool Recordset::FieldNullable(std::size_t i) const { return FieldAt(impl_->cursor, i).nullable; }
std::optional<std::size_t> Recordset::FieldIndex(std::string_view name) const {
  return impl_->Block()->FieldIndex(name);
}
int Recordset::FileDescriptor() const { return impl_->mapping->fd(); }
// The distance between two pointers into the same mapping: a block starting 4096 bytes into the
// file gives 4096.
std::uint64_t Recordset::FileOffset() const {
  return static_cast<std::uint64_t>(impl_->Block()->bytes().data() - impl_->mapping->bytes().data());
}
std::uint64_t Recordset::FileSize() const { return impl_->Block()->bytes().size(); }

// Copies no values: the pointers returned lead into the mapped file and hold no reference to it,
// so they are good only while something keeps the mapping alive.
ColumnData Recordset::Column(std::size_t i) const {
  const FieldInfo& f = FieldAt(impl_->cursor, i);
  const RecordBlock& b = *impl_->Block();
  const block::ColumnDesc& d = b.Descriptor(i);
  const auto* base = reinterpret_cast<const char*>(b.bytes().data());
  ColumnData c{};
  c.type = static_cast<std::uint16_t>(f.type);
  c.rows = static_cast<std::int64_t>(b.row_count());
  // Without the flag `nulls` stays as initialised, which tells the caller the column has no null
  // map.
  if (d.flags & block::kColumnHasNulls) c.nulls = reinterpret_cast<const unsigned char*>(base + d.nulls_offset);
  switch (f.storage) {
    case Storage::kInt64:
      c.storage = ColumnStorage::kInt64;
      c.int64s = b.Int64Column(i).data();
      break;
    case Storage::kFloat64:
      c.storage = ColumnStorage::kFloat64;
      c.float64s = b.Float64Column(i).data();
      break;
    case Storage::kBytes:
      c.storage = ColumnStorage::kBytes;
      c.offsets = base + d.values_offset;
      // The offsets carry no element type, so a reader steps by this width: entry 3 starts 12
      // bytes in at width 4, 24 bytes in at width 8.
      c.offset_width = d.storage == block::kStorageBytes32 ? 4 : 8;
      c.heap = base + d.data_offset;
      break;
  }
  return c;
}

bool Recordset::IsBOF() const { return impl_->cursor.IsBOF(); }
bool Recordset::IsEOF() const { return impl_->cursor.IsEOF(); }
void Recordset::MoveFirst() { impl_->cursor.MoveFirst(); }
void Recordset::MoveNext() { impl_->cursor.MoveNext(); }
void Recordset::MovePrevious() { impl_->cursor.MovePrevious(); }
void Recordset::MoveLast() { impl_->cursor.MoveLast(); }
std::int64_t Recordset::AbsolutePosition() const { return impl_->cursor.AbsolutePosition(); }
FieldValue Recordset::Value(std::size_t field) const { return FieldValue(impl_->cursor.Value(field)); }
FieldValue Recordset::Value(std::string_view field) const { return FieldValue(impl_->cursor.Value(field)); }

std::shared_ptr<Recordset> RecordsetCache::Open(const FileSlice& slice) {
  struct stat st {};
  if (::fstat(slice.fd, &st) < 0)
    throw AutomationError(hresult::kFail, source::kClient, std::string("fstat: ") + std::strerror(errno));
  const auto key = std::make_pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  auto it = files_.find(key);
  // Locking gives a strong reference, so the mapping cannot go away while this call uses it.
  std::shared_ptr<const bus::ReadOnlyMapping> file = it == files_.end() ? nullptr : it->second.file.lock();
  if (!file) {
    // A file not mapped now: forget the files nobody holds any more (an
    // inode number is reused only once its file is gone), then map this one.
    std::erase_if(files_, [](const auto& entry) { return entry.second.file.expired(); });
    file = MapFile(slice.fd);
    // The sweep may have erased the entry `it` pointed to, so the iterator is taken anew. The
    // block list starts empty.
    it = files_.insert_or_assign(key, Known{file, {}}).first;
  }
  // Keyed by offset alone, hence the size comparison: a slice of another size at a known offset is
  // validated afresh and takes over the entry. The sweep runs when the map holds 63, 127 and so
  // on, before the new entry goes in.
  auto& blocks = it->second.blocks;
  if (const auto b = blocks.find(slice.offset); b != blocks.end()) {
    if (auto block = b->second.lock(); block && block->bytes().size() == slice.size)
      return Recordset::Impl::Make(std::move(file), std::move(block));
  }
  // Now and then, forget the slices nobody holds any more.
  if (blocks.size() % 64 == 63) std::erase_if(blocks, [](const auto& entry) { return entry.second.expired(); });
  // If validation throws, nothing is recorded for this offset, and a later request validates
  // again.
  auto block = RecordBlock::Open(file->Slice(slice.offset, slice.size), file);
  // Stores a weak reference, so the cache itself keeps neither block nor mapping alive.
  blocks[slice.offset] = block;
  return Recordset::Impl::Make(std::move(file), std::move(block));
}

// Expired entries stay in the map until another file is mapped, so its size alone could be too
// high.
std::size_t RecordsetCache::FilesMapped() const {
  std::size_t n = 0;
  for (const auto& [key, known] : files_) n += known.file.expired() ? 0 : 1;
  return n;
}

}  // namespace tarnwick::client

namespace tarnwick {

template <>
std::string BasicFieldValue<std::string>::ToString() const {
  return Variant(*this).ToString();
}

}  // namespace tarnwick
