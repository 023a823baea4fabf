#include "client/recordset.h"

#include "platform/base/automation_error.h"

#include <cerrno>
#include <cstring>

namespace tarnwick::client::internal {

std::shared_ptr<Recordset> Recordset::FromMapping(bus::ReadOnlyMapping mapping) {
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

std::shared_ptr<Recordset> RecordsetCache::Open(const FileSlice& slice, bus::HeldFile* name) {
  bus::HeldFile key;
  if (!bus::IdentityOf(slice, key))
    throw AutomationError(hresult::kFail, source::kClient, std::string("fstat: ") + std::strerror(errno));
  if (name) *name = key;
  if (auto rs = Find(key)) return rs;
  // A new file: forget the files nobody holds any more, then map this one.
  std::erase_if(files_, [](const auto& entry) { return entry.second.block.expired(); });
  auto rs = Recordset::FromFile(slice);
  files_[key] = Known{rs->Mapping(), rs->Block()};
  return rs;
}

std::shared_ptr<Recordset> RecordsetCache::Find(const bus::HeldFile& name) const {
  const auto it = files_.find(name);
  if (it == files_.end()) return nullptr;
  auto mapping = it->second.mapping.lock();
  auto block = it->second.block.lock();
  if (!mapping || !block) return nullptr;
  return Recordset::Share(std::move(mapping), std::move(block));
}

}  // namespace tarnwick::client::internal
