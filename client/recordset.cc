/*
 * Turns a slice of a file into a Recordset: FromFile maps it and FromMapping opens the block over
 * the mapped bytes, while Share skips both steps and puts a new cursor on a block already opened.
 * RecordsetCache::Open chooses between the two by file identity and offset. It keeps only weak
 * references, so the cache alone never holds a mapping open.
 */
#include "client/recordset.h"

#include <sys/stat.h>

#include "platform/base/automation_error.h"

#include <cerrno>
#include <cstring>

namespace tarnwick::client::internal {

std::shared_ptr<Recordset> Recordset::FromMapping(bus::ReadOnlyMapping mapping) {
  // Shared before the block is opened, because the block reads these bytes and takes a reference
  // to their owner.
  auto held = std::make_shared<const bus::ReadOnlyMapping>(std::move(mapping));
  auto block = RecordBlock::Open(held->bytes(), held);
  return std::shared_ptr<Recordset>(new Recordset(std::move(held), std::move(block)));
}

std::shared_ptr<Recordset> Recordset::FromFile(int fd) { return FromMapping(bus::ReadOnlyMapping::Map(fd)); }

std::shared_ptr<Recordset> Recordset::FromFile(const FileSlice& slice) {
  return FromMapping(bus::ReadOnlyMapping::Map(slice));
}

std::shared_ptr<Recordset> Recordset::Share(const Recordset& other) { return Share(other.mapping_, other.Block()); }

std::shared_ptr<Recordset> Recordset::Share(std::shared_ptr<const bus::ReadOnlyMapping> mapping,
                                            std::shared_ptr<const RecordBlock> block) {
  return std::shared_ptr<Recordset>(new Recordset(std::move(mapping), std::move(block)));
}

int Recordset::FileDescriptor() const { return mapping_->fd(); }

std::shared_ptr<Recordset> RecordsetCache::Open(const FileSlice& slice) {
  struct stat st {};
  if (::fstat(slice.fd, &st) < 0)
    throw AutomationError(hresult::kFail, "Tarnwick.Client", std::string("fstat: ") + std::strerror(errno));
  // Blocks at offsets 0 and 4096 of one file get separate entries.
  const auto key = std::make_tuple(st.st_dev, st.st_ino, slice.offset);
  auto it = files_.find(key);
  if (it != files_.end()) {
    // Locking both first keeps them from expiring before Share takes them over.
    auto mapping = it->second.mapping.lock();
    auto block = it->second.block.lock();
    if (mapping && block) return Recordset::Share(std::move(mapping), std::move(block));
  }
  // A new file: forget the files nobody holds any more, then map this one.
  std::erase_if(files_, [](const auto& entry) { return entry.second.block.expired(); });
  auto rs = Recordset::FromFile(slice);
  // Reached only when FromFile succeeded, so a slice that throws leaves no entry.
  files_[key] = Known{rs->Mapping(), rs->Block()};
  return rs;
}

}  // namespace tarnwick::client::internal
