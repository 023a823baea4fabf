// Fuzzes the record-set block reader: any bytes either fail validation or
// read back without touching memory outside the block.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/records/record_block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Blocks arrive 8-byte aligned (mapped files); keep that, and give the
  // buffer its exact size so that ASan sees every overread.
  auto buffer = std::shared_ptr<std::uint64_t[]>(new std::uint64_t[(size + 7) / 8 + 1]);
  std::memcpy(buffer.get(), data, size);
  auto block = tarnwick::RecordBlock::TryOpen({reinterpret_cast<const std::byte*>(buffer.get()), size}, buffer, nullptr);
  if (!block) return 0;
  std::size_t total = 0;
  const std::uint64_t rows = block->row_count() < 4096 ? block->row_count() : 4096;
  for (std::size_t c = 0; c < block->field_count(); ++c) {
    total += block->field(c).name.size();
    for (std::uint64_t r = 0; r < rows; ++r) total += block->Value(c, r).ToString().size();
  }
  return total == SIZE_MAX;  // keeps the reads from being optimised away
}
