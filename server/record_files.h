// RecordFiles: the sealed memory file of each record-set block that the
// server hands out. Blocks that the server's loads lay out in sealed files
// are their own file. Any other block is written into a file once, on first
// request, and every later request for the same block gets the same file. The cache holds the
// block only weakly: once the server lets go of a block (a reload replaced
// it), the server closes its descriptor, while clients that received the
// file keep it alive through their own descriptors and mappings.
//
// Single-threaded (the server's loop).
#pragma once

#include <map>
#include <memory>

#include "platform/bus/handles.h"
#include "platform/records/record_block.h"

namespace tarnwick::server {

class RecordFiles {
 public:
  // The descriptor of the block's file, owned by the cache; valid until the
  // next call. Throws AutomationError when the file cannot be made.
  int FileFor(const std::shared_ptr<const RecordBlock>& block);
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
