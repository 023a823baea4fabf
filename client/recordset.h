// client::internal::Recordset, the implementation behind <tarnwick/recordset.h>:
// a record set received from tarnwick-server. The server
// sends it as a slice of a sealed memory file; the client maps the file
// read-only, checks the seals (so that nobody can change it underneath) and
// validates the slice's block with RecordBlock::Open before any field is
// read: it came from another process. Navigation and field access are
// those of RecordCursor.
//
// Ownership: the Recordset holds its file's mapping (which owns the one
// descriptor of the file) and its block; blocks and cursors taken from it
// keep the mapping alive. Not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include <sys/types.h>

#include "platform/ipc/memfd.h"
#include "platform/records/record_block.h"
#include "platform/records/record_cursor.h"

namespace tarnwick::client::internal {

class Recordset {
 public:
  // Maps the file behind the slice's fd (which the caller keeps) and
  // validates the slice. Throws AutomationError when it is not a sealed,
  // valid record set.
  static std::shared_ptr<Recordset> FromFile(const FileSlice& slice);
  static std::shared_ptr<Recordset> FromFile(int fd);  // the whole file
  // A new holder (with its own cursor) of the rows another Recordset holds.
  static std::shared_ptr<Recordset> Share(const Recordset& other);
  // A new holder of a block validated before, in `mapping` (its file).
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
  std::uint64_t FileOffset() const;
  std::uint64_t FileSize() const { return Block()->bytes().size(); }

 private:
  Recordset(std::shared_ptr<const bus::ReadOnlyMapping> mapping, std::shared_ptr<const RecordBlock> block)
      : mapping_(std::move(mapping)), cursor_(std::move(block)) {}
  std::shared_ptr<const bus::ReadOnlyMapping> mapping_;
  RecordCursor cursor_;
};

// RecordsetCache: maps each record-set file once. The server packs small
// blocks into shared files and hands the same slice of the same sealed file
// to every request for the same rows, so the client maps a file it has not
// seen whole, keeping the one descriptor the mapping owns, and takes every
// slice of it from that mapping while any record set of the file is alive
// (a client holding thousands of lists holds a descriptor per file, not per
// list). A slice seen before (same file, same offset) is not validated
// again while any holder of its block is alive; each request still gets
// its own cursor. Sealed files cannot change, so what was validated stays
// valid; a slice never seen, a reload's new block say, is validated in
// full. Not thread-safe.
class RecordsetCache {
 public:
  // A record set of `slice` (its fd the caller keeps).
  std::shared_ptr<Recordset> Open(const FileSlice& slice);
  // The files mapped now: one descriptor each.
  std::size_t FilesMapped() const;

 private:
  struct Known {
    std::weak_ptr<const bus::ReadOnlyMapping> file;
    std::map<std::uint64_t, std::weak_ptr<const RecordBlock>> blocks;  // by offset
  };
  // By the file's device and inode.
  std::map<std::pair<std::uint64_t, std::uint64_t>, Known> files_;
};

}  // namespace tarnwick::client::internal
