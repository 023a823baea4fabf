// client::internal::Recordset, the implementation behind <tarnwick/recordset.h>:
// a record set received from tarnwick-server. The server
// sends it as a slice of a sealed memory file; the client maps the slice
// read-only, checks the
// seals (so that nobody can change it underneath) and validates the whole
// block with RecordBlock::Open before any field is read: it came from
// another process. Navigation and field access are those of RecordCursor.
//
// Ownership: the Recordset owns its mapping and its descriptor of the file;
// blocks and cursors taken from it keep the mapping alive. Not thread-safe.
#pragma once

#include <map>
#include <cstdint>
#include <memory>
#include <utility>

#include <sys/types.h>

#include "platform/ipc/fetch_channel.h"
#include "platform/ipc/memfd.h"
#include "platform/records/record_block.h"
#include "platform/records/record_cursor.h"

namespace tarnwick::client::internal {

class Recordset {
 public:
  // Maps and validates the slice of the file behind its fd (which the caller
  // keeps). Throws AutomationError when it is not a sealed, valid record set.
  static std::shared_ptr<Recordset> FromFile(const FileSlice& slice);
  static std::shared_ptr<Recordset> FromFile(int fd);  // the whole file
  // A new holder (with its own cursor) of the rows another Recordset holds.
  static std::shared_ptr<Recordset> Share(const Recordset& other);
  // A new holder of a mapping validated before, and of its block.
  static std::shared_ptr<Recordset> Share(std::shared_ptr<const bus::ReadOnlyMapping> mapping,
                                          std::shared_ptr<const RecordBlock> block);

  std::int64_t RecordCount() const { return cursor_.RecordCount(); }
  std::size_t FieldCount() const { return cursor_.FieldCount(); }
  const FieldInfo& Field(std::size_t i) const { return cursor_.Field(i); }
  bool IsBOF() const { return cursor_.IsBOF(); }
  bool IsEOF() const { return cursor_.IsEOF(); }
  void MoveFirst() { cursor_.MoveFirst(); }
  void MoveNext() { cursor_.MoveNext(); }
  void MovePrevious() { cursor_.MovePrevious(); }
  void MoveLast() { cursor_.MoveLast(); }
  std::int64_t AbsolutePosition() const { return cursor_.AbsolutePosition(); }
  Variant Value(std::size_t field) const { return cursor_.Value(field); }
  Variant Value(std::string_view field) const { return cursor_.Value(field); }

  RecordCursor& Cursor() { return cursor_; }
  const std::shared_ptr<const bus::ReadOnlyMapping>& Mapping() const { return mapping_; }
  const std::shared_ptr<const RecordBlock>& Block() const { return cursor_.block(); }
  // The client's own descriptor of the file (read-only use), and where in
  // the file the block lies.
  int FileDescriptor() const;
  std::uint64_t FileOffset() const { return mapping_->offset(); }
  std::uint64_t FileSize() const { return mapping_->bytes().size(); }

 private:
  // Opens the block a new mapping holds (validating it).
  static std::shared_ptr<Recordset> FromMapping(bus::ReadOnlyMapping mapping);
  Recordset(std::shared_ptr<const bus::ReadOnlyMapping> mapping, std::shared_ptr<const RecordBlock> block)
      : mapping_(std::move(mapping)), cursor_(std::move(block)) {}
  std::shared_ptr<const bus::ReadOnlyMapping> mapping_;
  RecordCursor cursor_;
};

// RecordsetCache: maps each record set once. The server hands the same
// slice of the same sealed file to every request for the same rows, so a
// slice seen before (same device, inode and offset) is not mapped and validated again while any
// Recordset of it is alive, whichever holder that is (a caller usually
// lets the first one go once it holds the next); each request still gets
// its own cursor. Sealed files cannot change, so what was validated stays
// valid; a file never seen, a reload's new block say, is mapped and
// validated in full. Not thread-safe.
class RecordsetCache {
 public:
  // A record set of `slice`; `name`, when given, is set to the slice's name
  // (the file's device and inode, and the offset).
  std::shared_ptr<Recordset> Open(const FileSlice& slice, bus::HeldFile* name = nullptr);
  // A new record set of the slice named `name` while one is still alive;
  // null otherwise (then only its descriptor opens it again).
  std::shared_ptr<Recordset> Find(const bus::HeldFile& name) const;

 private:
  // The block keeps its mapping alive, and every Recordset keeps both.
  struct Known {
    std::weak_ptr<const bus::ReadOnlyMapping> mapping;
    std::weak_ptr<const RecordBlock> block;
  };
  std::map<bus::HeldFile, Known> files_;
};

}  // namespace tarnwick::client::internal
