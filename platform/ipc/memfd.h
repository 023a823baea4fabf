// Sealed memory files: how a record-set block travels to another process
// without copying it through the bus. The writer creates a memfd, writes the
// bytes, drops every writable mapping and seals it against writing, growing,
// shrinking and further sealing; the reader checks those seals and maps it
// read-only, so neither side can change what the other one reads.
//
// Ownership: UniqueFd and ReadOnlyMapping close/unmap in their destructors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/records/block_storage.h"
#include "platform/ipc/unique_fd.h"

namespace tarnwick::bus {

// The system's page size: where a slice of a file may begin.
std::size_t PageSize();

// The seals every record-set file carries.
int RequiredSeals();

// A new memfd of `size` zero bytes, sealable. Throws AutomationError.
UniqueFd NewMemfd(const std::string& name, std::uint64_t size);
// Writes all of `bytes` at `offset` with plain writes. Throws AutomationError.
void WriteAt(int fd, std::span<const std::byte> bytes, std::uint64_t offset);
// Adds RequiredSeals(); fails while a writable shared mapping of the file
// exists. Throws AutomationError.
void SealFile(int fd);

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
  // The `size` bytes at `offset` of the file: refuses an empty slice and one
  // that does not begin at a page boundary or lie within the file. Throws
  // AutomationError.
  std::span<const std::byte> Slice(std::uint64_t offset, std::uint64_t size) const;
  int fd() const { return fd_.get(); }

 private:
  ReadOnlyMapping() = default;
  UniqueFd fd_;
  void* addr_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tarnwick::bus
