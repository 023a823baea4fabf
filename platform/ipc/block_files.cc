#include "platform/ipc/block_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/base/automation_error.h"
#include "platform/base/system_error.h"
#include "platform/ipc/memfd.h"
#include "platform/ipc/unique_fd.h"

namespace tarnwick::bus {
namespace {

constexpr const char* kSource = source::kBus;

AutomationError SystemError(const std::string& what) { return tarnwick::SystemError(kSource, what, errno); }

std::size_t RoundToPage(std::size_t n) { return (n + PageSize() - 1) / PageSize() * PageSize(); }

struct SealedFile;

}  // namespace

// What a storage and its files share; outlives whichever goes first.
struct MemfdBlockStorage::State {
  std::vector<SealedFile*> small_files;  // live files of small blocks; each file enters and leaves itself
};

namespace {

class FileBlock;

// One sealed file, holding one block or a pack of them. Its descriptor
// closes with the last block mapped from it. Knows its live blocks, so that
// packing finds them without looking at every block of the storage.
struct SealedFile {
  SealedFile(UniqueFd f, std::shared_ptr<MemfdBlockStorage::State> s) : fd(std::move(f)), state(std::move(s)) {
    if (state) state->small_files.push_back(this);
  }
  ~SealedFile() {
    if (state) std::erase(state->small_files, this);
  }
  SealedFile(const SealedFile&) = delete;
  SealedFile& operator=(const SealedFile&) = delete;

  UniqueFd fd;
  std::shared_ptr<MemfdBlockStorage::State> state;  // null for a large block's own file
  std::vector<FileBlock*> blocks;                   // live blocks mapped from this file
  std::size_t live = 0;                             // their bytes
};

// A sealed block's owner: its read-only mapping and the file it is mapped
// from, which packing may replace by another of the same content.
class FileBlock final : public SharedFile {
 public:
  FileBlock(void* addr, std::size_t size, std::shared_ptr<SealedFile> file) : addr_(addr), size_(size) {
    Enter(std::move(file), 0);
  }
  ~FileBlock() override {
    Leave();
    ::munmap(addr_, RoundToPage(size_));
  }
  FileBlock(const FileBlock&) = delete;
  FileBlock& operator=(const FileBlock&) = delete;

  FileSlice Where() const override { return {file_->fd.get(), offset_, size_}; }
  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(addr_), size_}; }

  // Copies the block into `to` at `offset` from file to file: reading it
  // through the mapping would fault its pages in for nothing.
  friend void CopyInto(int to, const FileBlock& block, std::uint64_t offset) {
    auto from = static_cast<loff_t>(block.offset_);
    auto at = static_cast<loff_t>(offset);
    std::size_t left = block.size_;
    while (left > 0) {
      const ssize_t n = ::copy_file_range(block.file_->fd.get(), &from, to, &at, left, 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        // Not supported here (or nothing copied): the plain way, for the rest.
        const std::size_t done = block.size_ - left;
        WriteAt(to, block.bytes().subspan(done), offset + done);
        return;
      }
      left -= static_cast<std::size_t>(n);
    }
  }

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
    Leave();
    Enter(std::move(to), offset);
  }

 private:
  void Enter(std::shared_ptr<SealedFile> file, std::uint64_t offset) {
    file_ = std::move(file);
    offset_ = offset;
    index_ = file_->blocks.size();
    file_->blocks.push_back(this);
    file_->live += size_;
  }
  // Swaps the file's last block into this one's place: constant time, for
  // a pack of thousands whose blocks die one by one.
  void Leave() {
    std::vector<FileBlock*>& blocks = file_->blocks;
    blocks[index_] = blocks.back();
    blocks[index_]->index_ = index_;
    blocks.pop_back();
    file_->live -= size_;
    file_.reset();  // the file closes here if this was its last block
  }

  void* addr_;
  std::size_t size_;
  std::shared_ptr<SealedFile> file_;
  std::uint64_t offset_ = 0;
  std::size_t index_ = 0;  // in file_->blocks
};

// Copies the blocks of the half of the small files that hold the fewest live
// bytes into one new sealed file and maps them from it. Packing only saves
// descriptors: when it cannot be done (no descriptor or memory left for the
// new file), the blocks stay where they are.
void Pack(const std::shared_ptr<MemfdBlockStorage::State>& state) {
  if (state->small_files.size() < MemfdBlockStorage::kMaxSmallFiles) return;
  std::vector<SealedFile*> files = state->small_files;
  std::stable_sort(files.begin(), files.end(), [](const SealedFile* a, const SealedFile* b) { return a->live < b->live; });
  files.resize(files.size() / 2);

  // Collected first: moving a block changes its file's list, and a file
  // whose last block moves closes.
  std::vector<std::pair<FileBlock*, std::uint64_t>> moves;
  std::uint64_t total = 0;
  for (const SealedFile* file : files)
    for (FileBlock* block : file->blocks) {
      moves.emplace_back(block, total);
      total += RoundToPage(block->bytes().size());
    }
  try {
    UniqueFd fd = NewMemfd("tarnwick-recordsets", total);
    for (const auto& [block, offset] : moves) CopyInto(fd.get(), *block, offset);
    SealFile(fd.get());
    auto pack = std::make_shared<SealedFile>(std::move(fd), state);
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

  // The file grows (zero pages) or shrinks first where that keeps every
  // mapped page inside it, and the mapping follows without copying a page.
  bool Resize(std::size_t size) override {
    if (size == 0) size = 1;  // a mapping is never empty
    if (size > size_ && ::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) throw SystemError("ftruncate");
    void* addr = ::mremap(addr_, size_, size, MREMAP_MAYMOVE);
    if (addr == MAP_FAILED) {
      const AutomationError error = SystemError("mremap");
      if (size > size_ && ::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0) std::abort();  // the mapping would outgrow its file
      throw error;
    }
    const std::size_t old = size_;
    addr_ = addr;
    size_ = size;
    // A file longer than its block would be refused by its readers.
    if (size < old && ::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) throw SystemError("ftruncate");
    return true;
  }

  SealedBlock Seal() override {
    ::munmap(addr_, size_);
    addr_ = nullptr;
    SealFile(fd_.get());
    void* addr = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_.get(), 0);
    if (addr == MAP_FAILED) throw SystemError("mmap");
    const bool small = size_ <= MemfdBlockStorage::kPackedBlockLimit;
    auto file = std::make_shared<SealedFile>(std::move(fd_), small ? state_ : nullptr);
    auto block = std::make_shared<FileBlock>(addr, size_, std::move(file));
    if (small) Pack(state_);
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

std::size_t MemfdBlockStorage::SmallFiles() const { return state_->small_files.size(); }

}  // namespace tarnwick::bus
