// tarnwick-loader: runs the database drivers for tarnwick-server, which
// starts it (never a user) with its end of a socketpair as descriptor 3:
//   tarnwick-loader --parent PID --max-rows N --max-bytes N --memory BYTES --spin-us N
//   tarnwick-loader --parent PID --watch 1
// It reads one request at a time, connects and reads lists, and hands back
// each list's block as a sealed memory file (platform/loader/). It ends when
// the server closes the socket, and with the server (parent-death signal).
// With --watch it watches one database for changes instead and reports
// them (platform/loader/watch_service.h).
// Before any driver runs it limits its own address space to what it has
// now plus BYTES, so that a driver's runaway allocation fails here.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <string>

#include "platform/drivers/builtin/builtin_drivers.h"
#include "platform/loader/loader_service.h"
#include "platform/loader/watch_service.h"

// A sanitizer build: an allocation past the memory limit fails (and the
// driver reports it) instead of ending the loader with a report; and a
// driver's crash ends the loader with its signal, as in a normal build,
// which the server reports as the list's error (the sanitizer still reports
// every bad access it detects itself).
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:handle_segv=0"; }

namespace {

constexpr int kServerFd = 3;

bool ParseNumber(const char* text, std::uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  out = v;
  return true;
}

// The address space the process has now, in bytes.
std::uint64_t AddressSpaceNow() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void LimitAddressSpace(std::uint64_t growth) {
  rlimit current{};
  ::getrlimit(RLIMIT_AS, &current);
  const std::uint64_t wanted = AddressSpaceNow() + growth;
  rlimit limit = current;
  if (current.rlim_cur == RLIM_INFINITY || current.rlim_cur > wanted) limit.rlim_cur = wanted;
  if (current.rlim_max == RLIM_INFINITY || current.rlim_max > limit.rlim_cur) limit.rlim_max = limit.rlim_cur;
  ::setrlimit(RLIMIT_AS, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t parent = 0, max_rows = UINT64_MAX, max_bytes = UINT64_MAX, memory = 0, spin_us = 0, watch = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::uint64_t* target = nullptr;
    if (std::strcmp(argv[i], "--parent") == 0) target = &parent;
    else if (std::strcmp(argv[i], "--max-rows") == 0) target = &max_rows;
    else if (std::strcmp(argv[i], "--max-bytes") == 0) target = &max_bytes;
    else if (std::strcmp(argv[i], "--memory") == 0) target = &memory;
    else if (std::strcmp(argv[i], "--spin-us") == 0) target = &spin_us;
    else if (std::strcmp(argv[i], "--watch") == 0) target = &watch;
    if (!target || !ParseNumber(argv[i + 1], *target)) {
      std::fprintf(stderr, "tarnwick-loader: started by tarnwick-server only\n");
      return 2;
    }
  }
  // Ends with the server; a server already gone before this line leaves the
  // loader with another parent.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (parent == 0 || static_cast<std::uint64_t>(::getppid()) != parent) return 2;
  // Only the socket and the standard descriptors (the server closed the
  // rest; this is for a loader started some other way).
  ::close_range(kServerFd + 1, ~0U, 0);
  std::signal(SIGPIPE, SIG_IGN);
  // The drivers decode and encode text as UTF-8 whatever the user's
  // locale, and read times in UTC.
  try {
    tarnwick::PrepareProcessForDrivers();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwick-loader: %s\n", e.what());
    return 1;
  }
  // A load's column buffers are large and short-lived: a fixed threshold
  // returns them to the system, so an idle loader stays small.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  if (memory > 0) LimitAddressSpace(memory);
  if (watch != 0)
    return tarnwick::loader::ServeWatch(kServerFd, tarnwick::BuiltinChangeSources(), tarnwick::BuiltinProviders());
  return tarnwick::loader::ServeRequests(kServerFd, std::make_shared<const tarnwick::ProviderRegistry>(tarnwick::BuiltinProviders()),
                                         tarnwick::BlockLimits{.max_rows = max_rows, .max_bytes = max_bytes},
                                         std::chrono::microseconds(std::min<std::uint64_t>(spin_us, 10'000)));
}
