#include "server/record_files.h"

#include "platform/ipc/memfd.h"

namespace tarnwick::server {

void RecordFiles::Prune() {
  for (auto it = files_.begin(); it != files_.end();) {
    if (it->second.block.expired()) it = files_.erase(it);
    else ++it;
  }
}

int RecordFiles::FileFor(const std::shared_ptr<const RecordBlock>& block) {
  // A block laid out in a sealed file already is that file.
  if (block->shared_fd() >= 0) return block->shared_fd();
  Prune();
  auto it = files_.find(block.get());
  if (it != files_.end()) return it->second.fd.get();
  bus::UniqueFd fd = bus::CreateSealedMemfd("tarnwick-recordset", block->bytes());
  const int raw = fd.get();
  files_.emplace(block.get(), Entry{block, std::move(fd)});
  return raw;
}

}  // namespace tarnwick::server
