#include "client/recordset.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/base/automation_error.h"

namespace tarnwick::client::internal {
namespace {

std::shared_ptr<const bus::ReadOnlyMapping> MapFile(int fd) {
  return std::make_shared<const bus::ReadOnlyMapping>(bus::ReadOnlyMapping::Map(fd));
}

}  // namespace

std::shared_ptr<Recordset> Recordset::FromFile(int fd) {
  auto file = MapFile(fd);
  auto block = RecordBlock::Open(file->bytes(), file);
  return Share(std::move(file), std::move(block));
}

std::shared_ptr<Recordset> Recordset::FromFile(const FileSlice& slice) {
  auto file = MapFile(slice.fd);
  auto block = RecordBlock::Open(file->Slice(slice.offset, slice.size), file);
  return Share(std::move(file), std::move(block));
}

std::shared_ptr<Recordset> Recordset::Share(const Recordset& other) { return Share(other.mapping_, other.Block()); }

std::shared_ptr<Recordset> Recordset::Share(std::shared_ptr<const bus::ReadOnlyMapping> mapping,
                                            std::shared_ptr<const RecordBlock> block) {
  return std::shared_ptr<Recordset>(new Recordset(std::move(mapping), std::move(block)));
}

int Recordset::FileDescriptor() const { return mapping_->fd(); }

std::uint64_t Recordset::FileOffset() const {
  return static_cast<std::uint64_t>(Block()->bytes().data() - mapping_->bytes().data());
}

std::shared_ptr<Recordset> RecordsetCache::Open(const FileSlice& slice) {
  struct stat st {};
  if (::fstat(slice.fd, &st) < 0)
    throw AutomationError(hresult::kFail, source::kClient, std::string("fstat: ") + std::strerror(errno));
  const auto key = std::make_pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  auto it = files_.find(key);
  std::shared_ptr<const bus::ReadOnlyMapping> file = it == files_.end() ? nullptr : it->second.file.lock();
  if (!file) {
    // A file not mapped now: forget the files nobody holds any more (an
    // inode number is reused only once its file is gone), then map this one.
    std::erase_if(files_, [](const auto& entry) { return entry.second.file.expired(); });
    file = MapFile(slice.fd);
    it = files_.insert_or_assign(key, Known{file, {}}).first;
  }
  auto& blocks = it->second.blocks;
  if (const auto b = blocks.find(slice.offset); b != blocks.end()) {
    if (auto block = b->second.lock(); block && block->bytes().size() == slice.size)
      return Recordset::Share(std::move(file), std::move(block));
  }
  // Now and then, forget the slices nobody holds any more.
  if (blocks.size() % 64 == 63) std::erase_if(blocks, [](const auto& entry) { return entry.second.expired(); });
  auto block = RecordBlock::Open(file->Slice(slice.offset, slice.size), file);
  blocks[slice.offset] = block;
  return Recordset::Share(std::move(file), std::move(block));
}

std::size_t RecordsetCache::FilesMapped() const {
  std::size_t n = 0;
  for (const auto& [key, known] : files_) n += known.file.expired() ? 0 : 1;
  return n;
}

}  // namespace tarnwick::client::internal
