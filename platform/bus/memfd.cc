/*
 * Puts bytes into an in-memory file that can no longer change, and maps such a file for reading.
 * CreateSealedMemfd fills the file first and seals it last; Map accepts a descriptor only when it
 * carries the same RequiredSeals, so writer and reader share one definition of immutable. Failed
 * system calls become AutomationErrors built from errno.
 */
#include "platform/bus/memfd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/automation_error.h"

namespace tarnwick::bus {
namespace {

constexpr const char* kSource = "Tarnwick.Bus";

// Reads errno, so it has to run straight after the failing call.
AutomationError SystemError(const char* what) {
  return AutomationError(hresult::kFail, kSource, std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

// Without the shrink seal, a mapped page could vanish under its reader (SIGBUS); F_SEAL_SEAL
// freezes the set of seals itself.
int RequiredSeals() { return F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL; }

UniqueFd CreateSealedMemfd(const std::string& name, std::span<const std::byte> bytes) {
  UniqueFd fd(::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) throw SystemError("memfd_create");
  if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) < 0) throw SystemError("ftruncate");
  // Plain writes, not a shared mapping: F_SEAL_WRITE fails while a writable
  // shared mapping exists.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SystemError("pwrite");
    }
    // pwrite may take less than asked: with 4 of 10 bytes written, the next round writes 6 from
    // offset 4.
    done += static_cast<std::size_t>(n);
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, RequiredSeals()) < 0) throw SystemError("F_ADD_SEALS");
  return fd;
}

ReadOnlyMapping ReadOnlyMapping::Map(int fd) {
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0) throw SystemError("F_GET_SEALS");
  if ((seals & RequiredSeals()) != RequiredSeals())
    throw AutomationError(hresult::kInvalidArg, kSource, "The record-set file is not sealed against changes.");
  struct stat st {};
  if (::fstat(fd, &st) < 0) throw SystemError("fstat");
  if (st.st_size <= 0) throw AutomationError(hresult::kInvalidArg, kSource, "The record-set file is empty.");
  ReadOnlyMapping m;
  // The mapping owns a duplicate, numbered 3 or above to stay clear of the standard streams; the
  // caller keeps `fd`.
  m.fd_ = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!m.fd_) throw SystemError("dup");
  m.size_ = static_cast<std::size_t>(st.st_size);
  void* addr = ::mmap(nullptr, m.size_, PROT_READ, MAP_SHARED, m.fd_.get(), 0);
  if (addr == MAP_FAILED) throw SystemError("mmap");
  // Set only after success: MAP_FAILED is not null, so the destructor would try to unmap it.
  m.addr_ = addr;
  return m;
}

ReadOnlyMapping::ReadOnlyMapping(ReadOnlyMapping&& o) noexcept
    : fd_(std::move(o.fd_)), addr_(std::exchange(o.addr_, nullptr)), size_(std::exchange(o.size_, 0)) {}

ReadOnlyMapping& ReadOnlyMapping::operator=(ReadOnlyMapping&& o) noexcept {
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
