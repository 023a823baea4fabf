#include "platform/base/descriptor_budget.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

namespace tarnwick {
namespace {

std::atomic<std::uint64_t> g_budget{0};

}  // namespace

std::uint64_t KeepDescriptorReserve(std::uint64_t reserve) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // An unlimited hard limit is no table size: the soft limit stays the top.
  const rlim_t top = limit.rlim_max == RLIM_INFINITY ? limit.rlim_cur : limit.rlim_max;
  const rlimit raised{top, limit.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return 0;
  const std::uint64_t budget = top - std::min<rlim_t>(reserve, top / 4);
  g_budget.store(budget);
  return budget;
}

void GrowDescriptorTable(std::uint64_t count) noexcept {
  rlimit limit{};
  if (count == 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY) count = std::min<std::uint64_t>(count, limit.rlim_cur);
  const int probe = ::eventfd(0, EFD_CLOEXEC);
  if (probe < 0) return;
  // A descriptor numbered at the top makes the kernel size the table for
  // it; closing it leaves the table as it is.
  const int top = ::fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(std::min<std::uint64_t>(count - 1, INT_MAX)));
  if (top >= 0) ::close(top);
  ::close(probe);
}

std::uint64_t DescriptorBudget() noexcept { return g_budget.load(std::memory_order_relaxed); }

int WithinDescriptorBudget(int fd) noexcept {
  const std::uint64_t budget = DescriptorBudget();
  if (fd < 0 || budget == 0 || static_cast<std::uint64_t>(fd) < budget) return fd;
  ::close(fd);
  errno = EMFILE;
  return -1;
}

bool DescriptorBudgetLeavesRoom() noexcept {
  if (DescriptorBudget() == 0) return true;
  // The number the next descriptor would get.
  const int probe = ::eventfd(0, EFD_CLOEXEC);
  if (probe < 0) return false;
  const bool room = static_cast<std::uint64_t>(probe) < DescriptorBudget();
  ::close(probe);
  return room;
}

}  // namespace tarnwick
