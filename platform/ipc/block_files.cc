#include "platform/ipc/block_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "platform/base/automation_error.h"
#include "platform/base/system_error.h"
#include "platform/ipc/memfd.h"
#include "platform/ipc/unique_fd.h"

namespace tarnwick::bus {
namespace {

constexpr const char* kSource = "Tarnwick.Bus";

AutomationError SystemError(const std::string& what) { return tarnwick::SystemError(kSource, what, errno); }

std::size_t PageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t RoundToPage(std::size_t n) { return (n + PageSize() - 1) / PageSize() * PageSize(); }

class FileBlock;

}  // namespace

// What a storage and its blocks share; outlives whichever goes first.
struct MemfdBlockStorage::State {
  std::size_t small_files = 0;                  // live files that hold small blocks
  std::vector<std::weak_ptr<FileBlock>> small;  // small blocks, some of them dead
};

namespace {

// One sealed file, holding one block or a pack of them. Its descriptor
// closes with the last block mapped from it.
struct SealedFile {
  SealedFile(UniqueFd f, std::shared_ptr<MemfdBlockStorage::State> s) : fd(std::move(f)), state(std::move(s)) {
    if (state) ++state->small_files;
  }
  ~SealedFile() {
    if (state) --state->small_files;
  }
  SealedFile(const SealedFile&) = delete;
  SealedFile& operator=(const SealedFile&) = delete;

  UniqueFd fd;
  std::shared_ptr<MemfdBlockStorage::State> state;  // null for a large block's own file
};

// A sealed block's owner: its read-only mapping and the file it is mapped
// from, which packing may replace by another of the same content.
class FileBlock final : public SharedFile {
 public:
  FileBlock(void* addr, std::size_t size, std::shared_ptr<SealedFile> file)
      : addr_(addr), size_(size), file_(std::move(file)) {}
  ~FileBlock() override { ::munmap(addr_, RoundToPage(size_)); }
  FileBlock(const FileBlock&) = delete;
  FileBlock& operator=(const FileBlock&) = delete;

  FileSlice Where() const override { return {file_->fd.get(), offset_, size_}; }
  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(addr_), size_}; }
  const SealedFile* file() const { return file_.get(); }

  // Maps the block's pages from `to` at `offset`, which holds the same bytes,
  // in place of the current file. Throws AutomationError, the block left as
  // it was.
  void MoveTo(std::shared_ptr<SealedFile> to, std::uint64_t offset) {
    const std::size_t length = RoundToPage(size_);
    if (::mmap(addr_, length, PROT_READ, MAP_SHARED | MAP_FIXED, to->fd.get(), static_cast<off_t>(offset)) ==
        MAP_FAILED) {
      const AutomationError error = SystemError("mmap");
      // A failed fixed mapping may already have removed the old pages; put
      // them back from the file still held. Without them the block's readers
      // would fault, so a failure here cannot be survived.
      if (::mmap(addr_, length, PROT_READ, MAP_SHARED | MAP_FIXED, file_->fd.get(), static_cast<off_t>(offset_)) ==
          MAP_FAILED)
        std::abort();
      throw error;
    }
    file_ = std::move(to);
    offset_ = offset;
  }

 private:
  void* addr_;
  std::size_t size_;
  std::shared_ptr<SealedFile> file_;
  std::uint64_t offset_ = 0;
};

// Copies the blocks of the small files holding the fewest live bytes into one
// new sealed file and maps them from it. Packing only saves descriptors: when
// it cannot be done (no descriptor or memory left for the new file), the
// blocks stay where they are.
void Pack(const std::shared_ptr<MemfdBlockStorage::State>& shared) {
  MemfdBlockStorage::State& state = *shared;
  std::erase_if(state.small, [](const std::weak_ptr<FileBlock>& b) { return b.expired(); });
  if (state.small_files < MemfdBlockStorage::kMaxSmallFiles) return;
  struct Group {
    std::vector<std::shared_ptr<FileBlock>> blocks;
    std::size_t live = 0;
  };
  std::map<const SealedFile*, Group> groups;
  for (const auto& weak : state.small) {
    auto block = weak.lock();
    Group& g = groups[block->file()];
    g.live += block->bytes().size();
    g.blocks.push_back(std::move(block));
  }
  std::vector<Group*> order;
  for (auto& [file, group] : groups) order.push_back(&group);
  std::stable_sort(order.begin(), order.end(), [](const Group* a, const Group* b) { return a->live < b->live; });
  order.resize(std::max<std::size_t>(2, order.size() / 2));

  std::vector<std::pair<std::shared_ptr<FileBlock>, std::uint64_t>> moves;
  std::uint64_t total = 0;
  for (Group* g : order)
    for (auto& block : g->blocks) {
      moves.emplace_back(block, total);
      total += RoundToPage(block->bytes().size());
    }
  try {
    UniqueFd fd = NewMemfd("tarnwick-recordsets", total);
    for (const auto& [block, offset] : moves) WriteAt(fd.get(), block->bytes(), offset);
    SealFile(fd.get());
    auto pack = std::make_shared<SealedFile>(std::move(fd), shared);
    for (const auto& [block, offset] : moves) block->MoveTo(pack, offset);
  } catch (const AutomationError&) {
    // Blocks already moved stay in the pack, the others in their files.
  }
}

}  // namespace

namespace {

// A block being written through a writable mapping of its own memfd. Seal
// drops that mapping (sealing against writes needs that), seals the file and
// maps it read-only.
class MemfdRegion final : public BlockRegion {
 public:
  MemfdRegion(std::size_t size, std::shared_ptr<MemfdBlockStorage::State> state)
      : size_(size), state_(std::move(state)), fd_(NewMemfd("tarnwick-recordset", size)) {
    void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
    if (addr == MAP_FAILED) throw SystemError("mmap");
    addr_ = addr;
  }
  ~MemfdRegion() override {
    if (addr_) ::munmap(addr_, size_);
  }
  std::span<std::byte> writable() override { return {static_cast<std::byte*>(addr_), size_}; }

  SealedBlock Seal() override {
    ::munmap(addr_, size_);
    addr_ = nullptr;
    SealFile(fd_.get());
    void* addr = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_.get(), 0);
    if (addr == MAP_FAILED) throw SystemError("mmap");
    const bool small = size_ <= MemfdBlockStorage::kPackedBlockLimit;
    auto file = std::make_shared<SealedFile>(std::move(fd_), small ? state_ : nullptr);
    auto block = std::make_shared<FileBlock>(addr, size_, std::move(file));
    if (small) {
      state_->small.push_back(block);
      Pack(state_);
    }
    const std::span<const std::byte> bytes = block->bytes();
    const SharedFile* shared = block.get();
    return SealedBlock{bytes, std::move(block), shared};
  }

 private:
  std::size_t size_;
  std::shared_ptr<MemfdBlockStorage::State> state_;
  UniqueFd fd_;
  void* addr_ = nullptr;
};

}  // namespace

MemfdBlockStorage::MemfdBlockStorage() : state_(std::make_shared<State>()) {}
MemfdBlockStorage::~MemfdBlockStorage() = default;

std::unique_ptr<BlockRegion> MemfdBlockStorage::Allocate(std::size_t size) {
  return std::make_unique<MemfdRegion>(size, state_);
}

std::size_t MemfdBlockStorage::SmallFiles() const { return state_->small_files; }

}  // namespace tarnwick::bus
