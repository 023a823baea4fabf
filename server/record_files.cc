/*
 * Finds the descriptor, offset and size of a block's bytes, writing a sealed file only for a block
 * that has none.
 */
#include "server/record_files.h"

#include "platform/ipc/memfd.h"

namespace tarnwick::server {

void RecordFiles::Prune() {
  for (auto it = files_.begin(); it != files_.end();) {
    if (it->second.block.expired()) it = files_.erase(it);
    else ++it;
  }
}

FileSlice RecordFiles::FileFor(const std::shared_ptr<const RecordBlock>& block) {
  if (const SharedFile* file = block->shared_file()) return file->Where();
  const FileSlice whole{-1, 0, block->bytes().size()};
  // Must precede the lookup: a new block may reuse a freed one's address and would otherwise get
  // the old file.
  Prune();
  auto it = files_.find(block.get());
  if (it != files_.end()) return {it->second.fd.get(), 0, whole.size};
  bus::UniqueFd fd = bus::CreateSealedMemfd("tarnwick-recordset", block->bytes());
  const int raw = fd.get();
  files_.emplace(block.get(), Entry{block, std::move(fd)});
  return {raw, 0, whole.size};
}

}  // namespace tarnwick::server
