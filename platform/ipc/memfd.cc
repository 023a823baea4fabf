/*
 * Creates memory files, fills them and seals them, and on the reading side maps such a file only
 * once its seals have been checked. The order is fixed: size the file, write it, then seal it,
 * since a sealed file takes no further write or resize. A failed system call becomes an
 * AutomationError built from errno, and the descriptor opened so far closes as its UniqueFd
 * unwinds. Offsets and sizes pass one check before they reach a mapping.
 */
#include "platform/ipc/memfd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/base/automation_error.h"
#include "platform/base/descriptor_budget.h"
#include "platform/base/system_error.h"

namespace tarnwick::bus {
namespace {

constexpr const char* kSource = source::kBus;

// A failed system call: no descriptor left or no memory say so.
AutomationError SystemError(const std::string& what) { return tarnwick::SystemError(kSource, what, errno); }

// Refuses an empty slice, and one that does not begin at a page boundary or
// does not lie within a file of `file_size` bytes.
void CheckSlice(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
  if (size == 0) throw AutomationError(hresult::kInvalidArg, kSource, "The record-set file is empty.");
  const std::uint64_t page = PageSize();
  // The offset is compared with the file size before the subtraction, which would otherwise wrap
  // around. With 4096-byte pages and a 10000-byte file, offset 8192 leaves room for at most 1808
  // bytes.
  if (offset % page != 0 || offset > file_size || size > file_size - offset || size > SIZE_MAX)
    throw AutomationError(hresult::kInvalidArg, kSource,
                          "The record set's place in its file (" + std::to_string(size) + " bytes at " +
                              std::to_string(offset) + ") is not within the file of " + std::to_string(file_size) +
                              " bytes at a page boundary.");
}

}  // namespace

std::size_t PageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

int RequiredSeals() { return F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL; }

UniqueFd NewMemfd(const std::string& name, std::uint64_t size) {
  UniqueFd fd(WithinDescriptorBudget(::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING)));
  if (!fd) throw SystemError("memfd_create");
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) < 0) throw SystemError("ftruncate");
  return fd;
}

void WriteAt(int fd, std::span<const std::byte> bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pwrite may take fewer bytes than asked: if 4096 of 10000 go through, the next round writes
    // the other 5904 from 4096 further on.
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SystemError("pwrite");
    }
    done += static_cast<std::size_t>(n);
  }
}

void SealFile(int fd) {
  // The set includes F_SEAL_SEAL, so a second call on the same file fails.
  if (::fcntl(fd, F_ADD_SEALS, RequiredSeals()) < 0) throw SystemError("F_ADD_SEALS");
}

UniqueFd CreateSealedMemfd(const std::string& name, std::span<const std::byte> bytes) {
  UniqueFd fd = NewMemfd(name, bytes.size());
  // Plain writes, not a shared mapping: F_ADD_SEALS fails while a writable
  // shared mapping exists.
  WriteAt(fd.get(), bytes, 0);
  SealFile(fd.get());
  return fd;
}

ReadOnlyMapping ReadOnlyMapping::Map(int fd) {
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0) throw SystemError("F_GET_SEALS");
  // Extra seals are accepted; a single missing one is not.
  if ((seals & RequiredSeals()) != RequiredSeals())
    throw AutomationError(hresult::kInvalidArg, kSource, "The record-set file is not sealed against changes.");
  struct stat st {};
  // Read after the seal check: the size can no longer change, so the mapping never reaches past
  // the file's end.
  if (::fstat(fd, &st) < 0) throw SystemError("fstat");
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  CheckSlice(0, size, size);
  ReadOnlyMapping m;
  // The 3 keeps the duplicate off the standard stream numbers 0 to 2.
  m.fd_ = UniqueFd(WithinDescriptorBudget(::fcntl(fd, F_DUPFD_CLOEXEC, 3)));
  if (!m.fd_) throw SystemError("dup");
  m.size_ = static_cast<std::size_t>(size);
  void* addr = ::mmap(nullptr, m.size_, PROT_READ, MAP_SHARED, m.fd_.get(), 0);
  if (addr == MAP_FAILED) throw SystemError("mmap");
  // Set only on success, so the destructor never unmaps MAP_FAILED.
  m.addr_ = addr;
  return m;
}

std::span<const std::byte> ReadOnlyMapping::Slice(std::uint64_t offset, std::uint64_t size) const {
  // A moved-from mapping has size 0, so every slice of it is refused.
  CheckSlice(offset, size, size_);
  return bytes().subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
}

ReadOnlyMapping::ReadOnlyMapping(ReadOnlyMapping&& o) noexcept
    : fd_(std::move(o.fd_)),
      addr_(std::exchange(o.addr_, nullptr)),
      size_(std::exchange(o.size_, 0)) {}

ReadOnlyMapping& ReadOnlyMapping::operator=(ReadOnlyMapping&& o) noexcept {
  // Without this test, a self-move would unmap the pages it is meant to keep.
  if (this != &o) {
    if (addr_) ::munmap(addr_, size_);
    fd_ = std::move(o.fd_);
    addr_ = std::exchange(o.addr_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

ReadOnlyMapping::~ReadOnlyMapping() {
  if (addr_) ::munmap(addr_, size_);
}

}  // namespace tarnwick::bus
