// BlockStorage: where a finished record-set block is laid out. The builder
// asks for a zero-filled, 8-byte aligned region of the block's exact size,
// writes the block into it once, then seals it: from then on the bytes are
// read-only and the sealed region's owner keeps them alive.
//
// The default (null storage) is the heap. The server supplies a storage that
// lays blocks out directly in sealed memory files, so a loaded list exists
// once and the same file is handed to every client without another copy.
// Storages are used from the loading thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace tarnwick {

struct SealedBlock {
  std::span<const std::byte> bytes;   // the read-only block
  std::shared_ptr<const void> owner;  // keeps `bytes` alive
  int shared_fd = -1;                 // a sealed file holding the bytes, owned by `owner`; -1 if none
};

class BlockRegion {
 public:
  virtual ~BlockRegion() = default;
  virtual std::span<std::byte> writable() = 0;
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
