// Sealed memory files: how a record-set block travels to another process
// without copying it through the bus. The writer creates a memfd, writes the
// bytes, drops every writable mapping and seals it against writing, growing,
// shrinking and further sealing; the reader checks those seals and maps it
// read-only, so neither side can change what the other one reads.
//
// Ownership: UniqueFd and ReadOnlyMapping close/unmap in their destructors.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "platform/records/block_storage.h"
#include "platform/ipc/unique_fd.h"

namespace tarnwick::bus {

// The seals every record-set file carries.
int RequiredSeals();

// A new memfd holding exactly `bytes`, sealed. Throws AutomationError.
UniqueFd CreateSealedMemfd(const std::string& name, std::span<const std::byte> bytes);

// A read-only shared mapping of a whole sealed file. Keeps its own duplicate
// of the descriptor, so the caller's fd may be closed.
class ReadOnlyMapping {
 public:
  // Refuses a file without every required seal (it could change under the
  // reader) and an empty file. Throws AutomationError.
  static ReadOnlyMapping Map(int fd);

  ReadOnlyMapping(ReadOnlyMapping&& o) noexcept;
  ReadOnlyMapping& operator=(ReadOnlyMapping&& o) noexcept;
  ReadOnlyMapping(const ReadOnlyMapping&) = delete;
  ReadOnlyMapping& operator=(const ReadOnlyMapping&) = delete;
  ~ReadOnlyMapping();

  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(addr_), size_}; }
  int fd() const { return fd_.get(); }

 private:
  ReadOnlyMapping() = default;
  UniqueFd fd_;
  void* addr_ = nullptr;
  std::size_t size_ = 0;
};

// Lays record-set blocks out directly in sealed memory files: the block a
// load builds is the file the server hands out, with no second copy. A
// sealed block's owner is its read-only mapping, which holds the file.
class MemfdBlockStorage final : public BlockStorage {
 public:
  std::unique_ptr<BlockRegion> Allocate(std::size_t size) override;
};

}  // namespace tarnwick::bus
