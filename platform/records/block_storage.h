// BlockStorage: where a record-set block is laid out. The builder asks for a
// zero-filled, 8-byte aligned region, writes the block into it, then seals
// it: from then on the bytes are read-only and the sealed region's owner
// keeps them alive. A region that can change its size lets the builder write
// a long column in place while the rows come, so that its bytes are written
// once and the block is never held twice.
//
// The default (null storage) is the heap. The server supplies a storage that
// lays blocks out directly in sealed memory files, so a loaded list exists
// once and the same file is handed to every client without another copy.
// Storages, and the SharedFile of the blocks they made, are used from the
// loading thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tarnwick {

// Bytes [offset, offset + size) of the sealed file behind `fd`. The offset
// is a multiple of the page size, so the slice can be mapped on its own.
struct FileSlice {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Where a block laid out in a sealed file can be found, for handing it to
// another process. The storage may move the bytes into another sealed file of
// the same content (to hold fewer files) without moving them in memory, so
// the answer holds until the storage next makes a block.
class SharedFile {
 public:
  virtual ~SharedFile() = default;
  // The descriptor is owned by the block's storage.
  virtual FileSlice Where() const = 0;
};

struct SealedBlock {
  std::span<const std::byte> bytes;    // the read-only block
  std::shared_ptr<const void> owner;   // keeps `bytes` (and `file`) alive
  const SharedFile* file = nullptr;    // owned by `owner`; null when the bytes are in no sealed file
};

class BlockRegion {
 public:
  virtual ~BlockRegion() = default;
  virtual std::span<std::byte> writable() = 0;
  // Makes the region `size` bytes long, keeping the bytes below both sizes;
  // bytes past the old size are zero. The region may move: writable() gives
  // its new place. False when this region cannot change its size (nothing
  // changed); throws AutomationError when the memory cannot be had.
  virtual bool Resize(std::size_t size) {
    (void)size;
    return false;
  }
  // Ends writing; the region may not be written afterwards.
  virtual SealedBlock Seal() = 0;
};

class BlockStorage {
 public:
  virtual ~BlockStorage() = default;
  // Throws AutomationError when the memory cannot be had.
  virtual std::unique_ptr<BlockRegion> Allocate(std::size_t size) = 0;
};

}  // namespace tarnwick
