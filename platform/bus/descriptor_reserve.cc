#include "platform/bus/descriptor_reserve.h"

#include <algorithm>
#include <atomic>

namespace tarnwick::bus {
namespace {

// Set once by Keep: the soft limit for the process's own work, the one
// while the reserve is open, and the hard limit.
std::atomic<rlim_t> g_working{0};
std::atomic<rlim_t> g_open{0};
std::atomic<rlim_t> g_hard{0};
// Opens nest (a read inside a read of another connection): the outermost
// one closes.
thread_local int t_open_depth = 0;

void SetSoft(rlim_t soft) {
  const rlimit limit{soft, g_hard.load()};
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

std::uint64_t DescriptorReserve::Keep(std::uint64_t reserve) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // An unlimited hard limit is no table size: the soft limit stays the top.
  const rlim_t top = limit.rlim_max == RLIM_INFINITY ? limit.rlim_cur : limit.rlim_max;
  const rlim_t kept = std::min<rlim_t>(reserve, top / 4);
  g_hard.store(limit.rlim_max);
  g_open.store(top);
  g_working.store(top - kept);
  SetSoft(top - kept);
  return top - kept;
}

std::uint64_t DescriptorReserve::Working() { return g_working.load(); }

DescriptorReserve::Open::Open() {
  if (g_working.load() == 0) return;
  opened_ = true;
  if (t_open_depth++ == 0) SetSoft(g_open.load());
}

DescriptorReserve::Open::~Open() {
  if (opened_ && --t_open_depth == 0) SetSoft(g_working.load());
}

}  // namespace tarnwick::bus
