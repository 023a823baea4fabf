#include "client/recordset.h"

namespace tarnwick::client {

std::shared_ptr<Recordset> Recordset::FromFile(int fd) {
  auto mapping = std::make_shared<const bus::ReadOnlyMapping>(bus::ReadOnlyMapping::Map(fd));
  auto block = RecordBlock::Open(mapping->bytes(), mapping);
  return std::shared_ptr<Recordset>(new Recordset(std::move(mapping), std::move(block)));
}

int Recordset::FileDescriptor() const { return mapping_->fd(); }

}  // namespace tarnwick::client
