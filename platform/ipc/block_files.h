// MemfdBlockStorage: lays record-set blocks out directly in sealed memory
// files, so that the block a load builds is the file the server hands out,
// with no second copy.
//
// Each block is built in a memfd of its own. Small blocks are then packed:
// once a storage's blocks of up to kPackedBlockLimit bytes sit in
// kMaxSmallFiles files, the half of those files that hold the fewest live
// bytes are copied (file to file) into one new sealed file, and each block's pages are
// mapped from the new file at the same address (the content is the same, so
// readers see no change). The old files close with their last block; a
// client that received one keeps it through its own descriptor. A server
// holding thousands of small lists thus holds a few dozen descriptors and
// not one per list. A packed file keeps the pages of its blocks that died
// until it is packed again or its last block goes: sealed files cannot
// give pages back.
//
// Every block begins at a page boundary of its file, so a client maps only
// its own slice.
//
// Ownership: each sealed block's owner (SealedBlock::owner) holds its mapping
// and, through it, its file. Threading: one thread (the loading thread) for
// the storage and every block it made, as for any BlockStorage.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/records/block_storage.h"

namespace tarnwick::bus {

class MemfdBlockStorage final : public BlockStorage {
 public:
  // Blocks larger than this keep a file of their own.
  static constexpr std::size_t kPackedBlockLimit = std::size_t{1} << 20;
  // Small blocks' files a storage holds before it packs half of them. With
  // 128, a block is copied about twice on average however many lists a
  // client holds up to its cap of 10,000 (at 64: five times).
  static constexpr std::size_t kMaxSmallFiles = 128;

  MemfdBlockStorage();
  ~MemfdBlockStorage() override;
  std::unique_ptr<BlockRegion> Allocate(std::size_t size) override;

  // The files this storage's live small blocks sit in (for tests and the
  // server's status).
  std::size_t SmallFiles() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::bus
