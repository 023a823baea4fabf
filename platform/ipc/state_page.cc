/*
 * Shares one 64-bit word between processes through a memory file of fixed size. The writer
 * creates, sizes, maps and then seals the file; the reader checks the seals, then the size, and
 * maps the word through its own duplicate descriptor. Both constructors set word_ as their last
 * step, after everything that can throw.
 */
#include "platform/ipc/state_page.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/base/automation_error.h"
#include "platform/base/descriptor_budget.h"
#include "platform/base/system_error.h"

namespace tarnwick::bus {
namespace {

constexpr const char* kSource = source::kBus;
constexpr std::size_t kPageSize = 4096;
constexpr int kSeals = F_SEAL_FUTURE_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;

// A failed system call: no descriptor left or no memory say so.
AutomationError SystemError(const std::string& what) { return tarnwick::SystemError(kSource, what, errno); }

}  // namespace

StatePageWriter::StatePageWriter() {
  fd_ = UniqueFd(WithinDescriptorBudget(::memfd_create("tarnwick-state", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
  if (!fd_) throw SystemError("memfd_create");
  if (::ftruncate(fd_.get(), kPageSize) < 0) throw SystemError("ftruncate");
  void* addr = ::mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
  if (addr == MAP_FAILED) throw SystemError("mmap");
  // The writable mapping must already exist here: once F_SEAL_FUTURE_WRITE is set, a new one is
  // refused.
  if (::fcntl(fd_.get(), F_ADD_SEALS, kSeals) < 0) {
    // Built before munmap, which may change errno. No destructor runs for a constructor that
    // throws, so the mapping is undone by hand; fd_ closes itself.
    const AutomationError error = SystemError("F_ADD_SEALS");
    ::munmap(addr, kPageSize);
    throw error;
  }
  word_ = static_cast<std::uint64_t*>(addr);
}

StatePageWriter::~StatePageWriter() {
  if (word_) ::munmap(word_, kPageSize);
}

void StatePageWriter::Publish(bool all_loaded) {
  ++generation_;
  // Generation 3 with all_loaded stores 7, without it 6. A page not yet published reads 0.
  std::atomic_ref<std::uint64_t>(*word_).store((generation_ << 1) | (all_loaded ? 1u : 0u),
                                               std::memory_order_release);
}

StatePageReader::StatePageReader(int fd) {
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0) throw SystemError("F_GET_SEALS");
  // Checked before the size: with F_SEAL_SHRINK set, the size read below can no longer fall, so
  // Load cannot touch a truncated page.
  if ((seals & kSeals) != kSeals)
    throw AutomationError(hresult::kInvalidArg, kSource, "The state file is not sealed against changes.");
  struct stat st {};
  if (::fstat(fd, &st) < 0) throw SystemError("fstat");
  if (st.st_size < static_cast<off_t>(sizeof(std::uint64_t)))
    throw AutomationError(hresult::kInvalidArg, kSource, "The state file is too small.");
  fd_ = UniqueFd(WithinDescriptorBudget(::fcntl(fd, F_DUPFD_CLOEXEC, 3)));
  if (!fd_) throw SystemError("dup");
  void* addr = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ, MAP_SHARED, fd_.get(), 0);
  if (addr == MAP_FAILED) throw SystemError("mmap");
  word_ = static_cast<const std::uint64_t*>(addr);
}

StatePageReader::~StatePageReader() {
  if (word_) ::munmap(const_cast<std::uint64_t*>(word_), sizeof(std::uint64_t));
}

std::uint64_t StatePageReader::Load() const {
  return std::atomic_ref<std::uint64_t>(*const_cast<std::uint64_t*>(word_)).load(std::memory_order_acquire);
}

}  // namespace tarnwick::bus
