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
#include "platform/base/system_error.h"

namespace tarnwick::bus {
namespace {

constexpr const char* kSource = source::kBus;

// A failed system call: no descriptor left or no memory say so.
AutomationError SystemError(const std::string& what) { return tarnwick::SystemError(kSource, what, errno); }

}  // namespace

std::size_t PageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

int RequiredSeals() { return F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL; }

UniqueFd NewMemfd(const std::string& name, std::uint64_t size) {
  UniqueFd fd(::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) throw SystemError("memfd_create");
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) < 0) throw SystemError("ftruncate");
  return fd;
}

void WriteAt(int fd, std::span<const std::byte> bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SystemError("pwrite");
    }
    done += static_cast<std::size_t>(n);
  }
}

void SealFile(int fd) {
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
  struct stat st {};
  if (::fstat(fd, &st) < 0) throw SystemError("fstat");
  return Map(FileSlice{fd, 0, static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0))});
}

ReadOnlyMapping ReadOnlyMapping::Map(const FileSlice& slice) {
  const int seals = ::fcntl(slice.fd, F_GET_SEALS);
  if (seals < 0) throw SystemError("F_GET_SEALS");
  if ((seals & RequiredSeals()) != RequiredSeals())
    throw AutomationError(hresult::kInvalidArg, kSource, "The record-set file is not sealed against changes.");
  struct stat st {};
  if (::fstat(slice.fd, &st) < 0) throw SystemError("fstat");
  const auto file_size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  if (slice.size == 0) throw AutomationError(hresult::kInvalidArg, kSource, "The record-set file is empty.");
  const std::uint64_t page = PageSize();
  if (slice.offset % page != 0 || slice.offset > file_size || slice.size > file_size - slice.offset ||
      slice.size > SIZE_MAX)
    throw AutomationError(hresult::kInvalidArg, kSource,
                          "The record set's place in its file (" + std::to_string(slice.size) + " bytes at " +
                              std::to_string(slice.offset) + ") is not within the file of " +
                              std::to_string(file_size) + " bytes at a page boundary.");
  ReadOnlyMapping m;
  m.fd_ = UniqueFd(::fcntl(slice.fd, F_DUPFD_CLOEXEC, 3));
  if (!m.fd_) throw SystemError("dup");
  m.size_ = static_cast<std::size_t>(slice.size);
  m.offset_ = slice.offset;
  void* addr = ::mmap(nullptr, m.size_, PROT_READ, MAP_SHARED, m.fd_.get(), static_cast<off_t>(slice.offset));
  if (addr == MAP_FAILED) throw SystemError("mmap");
  m.addr_ = addr;
  return m;
}

ReadOnlyMapping::ReadOnlyMapping(ReadOnlyMapping&& o) noexcept
    : fd_(std::move(o.fd_)),
      addr_(std::exchange(o.addr_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      offset_(std::exchange(o.offset_, 0)) {}

ReadOnlyMapping& ReadOnlyMapping::operator=(ReadOnlyMapping&& o) noexcept {
  if (this != &o) {
    if (addr_) ::munmap(addr_, size_);
    fd_ = std::move(o.fd_);
    addr_ = std::exchange(o.addr_, nullptr);
    size_ = std::exchange(o.size_, 0);
    offset_ = std::exchange(o.offset_, 0);
  }
  return *this;
}

ReadOnlyMapping::~ReadOnlyMapping() {
  if (addr_) ::munmap(addr_, size_);
}

}  // namespace tarnwick::bus
