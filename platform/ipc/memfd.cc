#include "platform/ipc/memfd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/base/automation_error.h"
#include "platform/base/system_error.h"

namespace tarnwick::bus {
namespace {

constexpr const char* kSource = "Tarnwick.Bus";

// A failed system call: no descriptor left or no memory say so.
AutomationError SystemError(const std::string& what) { return tarnwick::SystemError(kSource, what, errno); }

}  // namespace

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
  m.fd_ = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!m.fd_) throw SystemError("dup");
  m.size_ = static_cast<std::size_t>(st.st_size);
  void* addr = ::mmap(nullptr, m.size_, PROT_READ, MAP_SHARED, m.fd_.get(), 0);
  if (addr == MAP_FAILED) throw SystemError("mmap");
  m.addr_ = addr;
  return m;
}

namespace {

// A memfd being written through a shared mapping; Seal drops the writable
// mapping (sealing against writes needs that), seals, and maps it read-only.
class MemfdRegion final : public BlockRegion {
 public:
  explicit MemfdRegion(std::size_t size) : size_(size) {
    fd_ = UniqueFd(::memfd_create("tarnwick-recordset", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd_) throw SystemError("memfd_create");
    if (::ftruncate(fd_.get(), static_cast<off_t>(size)) < 0) throw SystemError("ftruncate");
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
    if (::fcntl(fd_.get(), F_ADD_SEALS, RequiredSeals()) < 0) throw SystemError("F_ADD_SEALS");
    auto mapping = std::make_shared<ReadOnlyMapping>(ReadOnlyMapping::Map(fd_.get()));
    const std::span<const std::byte> bytes = mapping->bytes();
    const int fd = mapping->fd();
    return SealedBlock{bytes, std::move(mapping), fd};
  }

 private:
  std::size_t size_;
  UniqueFd fd_;
  void* addr_ = nullptr;
};

}  // namespace

std::unique_ptr<BlockRegion> MemfdBlockStorage::Allocate(std::size_t size) {
  return std::make_unique<MemfdRegion>(size);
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
