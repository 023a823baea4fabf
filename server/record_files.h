// RecordFiles: where in a sealed memory file each record-set block that the
// server hands out lies. Blocks that the server's loads lay out in sealed
// files are found in theirs (a pack of many blocks, or a file of their own:
// platform/ipc/block_files.h). Any other block is written into a file once,
// on first request, and every later request for the same block gets the same
// file. The cache holds the block only weakly: once the server lets go of a block (a reload replaced
// it), the server closes its descriptor, while clients that received the
// file keep it alive through their own descriptors and mappings.
//
// Single-threaded (its apartment's loop).
#pragma once

#include <map>
#include <memory>

#include "platform/bus/handles.h"
#include "platform/records/record_block.h"

namespace tarnwick::server {

class RecordFiles {
 public:
  // The block's slice of its file, whose descriptor is owned by the cache or
  // the block; valid until the next call or the next load. Throws
  // AutomationError when the file cannot be made.
  FileSlice FileFor(const std::shared_ptr<const RecordBlock>& block);
  std::size_t size() const { return files_.size(); }

 private:
  struct Entry {
    std::weak_ptr<const RecordBlock> block;
    bus::UniqueFd fd;
  };
  void Prune();
  std::map<const RecordBlock*, Entry> files_;
};

}  // namespace tarnwick::server
