// What stands behind a tarnwick::client::Recordset: the mapping of the
// sealed file the server sent (which owns the one descriptor of the file)
// and the validated block in it, with the record set's navigation cursor.
// Blocks and cursors taken from it keep the mapping alive.
//
// RecordsetCache maps each record-set file once. The server packs small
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
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "platform/ipc/memfd.h"
#include "platform/records/record_block.h"
#include "platform/records/record_cursor.h"
#include "tarnwick/recordset.h"

namespace tarnwick::client {

struct TARNWICK_CLIENT_LOCAL Recordset::Impl {
  Impl(std::shared_ptr<const bus::ReadOnlyMapping> file, std::shared_ptr<const RecordBlock> block)
      : mapping(std::move(file)), cursor(std::move(block)) {}

  // A new record set (with its own cursor) of a block validated before, in
  // `mapping` (its file).
  static std::shared_ptr<Recordset> Make(std::shared_ptr<const bus::ReadOnlyMapping> mapping,
                                         std::shared_ptr<const RecordBlock> block);
  static const Impl& Of(const Recordset& rs) { return *rs.impl_; }

  const std::shared_ptr<const RecordBlock>& Block() const { return cursor.block(); }
  // A cursor of its own on `row`, so that reading a row neither depends on
  // nor moves the record set's navigation.
  RecordCursor At(std::int64_t row) const;

  std::shared_ptr<const bus::ReadOnlyMapping> mapping;
  RecordCursor cursor;
};

class RecordsetCache {
 public:
  // A record set of `slice` (its fd the caller keeps). Throws
  // AutomationError when it is not a sealed, valid record set.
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

}  // namespace tarnwick::client
