// The server's descriptor budget: its own work stops below the limit,
// whichever thread does it, while a reader on any thread still receives
// every descriptor a message carries; and out of descriptors, a message
// says whose limit it is. The budget is the process's, once set for good,
// so each case runs in a child of its own.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/descriptor_budget.h"
#include "platform/base/system_error.h"
#include "platform/ipc/unique_fd.h"
#include "tests/support/processes.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Runs `check` in a child; it returns "ok" or what went wrong.
std::string InChild(const std::function<std::string()>& check) {
  testing::ReportPipe report;
  testing::ChildProcess child([&] {
    report.Write(check());
    return 0;
  });
  report.CloseWriteEnd();
  const auto line = report.ReadLine(30s);
  child.Wait(30s);
  return line.value_or("no report");
}

// One byte with room for `count` descriptors beside it.
struct OneByteMessage {
  explicit OneByteMessage(int count) : control(CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(count))) {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
  }
  char byte = 'x';
  iovec iov{&byte, 1};
  std::vector<char> control;
  msghdr msg{};
};

// Sends one byte with `count` descriptors of `fd` on `socket`.
bool SendDescriptors(int socket, int fd, int count) {
  OneByteMessage m(count);
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) std::memcpy(CMSG_DATA(c) + i * sizeof(int), &fd, sizeof fd);
  return ::sendmsg(socket, &m.msg, 0) == 1;
}

// Receives one such message: how many descriptors came, -1 when the kernel
// had to cut them off (MSG_CTRUNC). Closes what came.
int ReceiveDescriptors(int socket, int count) {
  OneByteMessage m(count);
  if (::recvmsg(socket, &m.msg, MSG_CMSG_CLOEXEC) != 1) return -2;
  int got = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m.msg); c; c = CMSG_NXTHDR(&m.msg, c)) {
    const int n = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    for (int i = 0; i < n; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      ::close(fd);
      ++got;
    }
  }
  return (m.msg.msg_flags & MSG_CTRUNC) ? -1 : got;
}

TEST(DescriptorBudget, WorkOnAnyThreadStopsAtTheBudgetAndReadersKeepTheReserve) {
  const std::string result = InChild([]() -> std::string {
    const rlimit small{256, 256};
    if (::setrlimit(RLIMIT_NOFILE, &small) != 0) return "setrlimit";
    const std::uint64_t budget = KeepDescriptorReserve(40);
    if (budget != 216) return "budget " + std::to_string(budget);
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    if (now.rlim_cur != 256) return "the soft limit is not the whole table";
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return "socketpair";
    // Another thread fills the budget with its own work, as an apartment
    // loading lists does.
    std::vector<int> work;
    int refused_errno = 0;
    std::uint64_t highest = 0;
    std::thread worker([&] {
      for (int i = 0; i < 1000; ++i) {
        const int fd = WithinDescriptorBudget(::eventfd(0, EFD_CLOEXEC));
        if (fd < 0) {
          refused_errno = errno;
          break;
        }
        highest = std::max<std::uint64_t>(highest, static_cast<std::uint64_t>(fd));
        work.push_back(fd);
      }
    });
    worker.join();
    if (refused_errno != EMFILE) return "the work was not refused with EMFILE";
    if (highest != budget - 1) return "the work stopped at " + std::to_string(highest);
    if (DescriptorBudgetLeavesRoom()) return "room reported with the budget taken";
    // A message with 16 descriptors, read on this thread while the budget
    // is taken: it arrives whole, twice over.
    for (int round = 0; round < 2; ++round) {
      if (!SendDescriptors(pair[0], pair[1], 16)) return "sendmsg";
      const int got = ReceiveDescriptors(pair[1], 16);
      if (got != 16) return "the reader received " + std::to_string(got) + " of 16 descriptors";
    }
    const std::string text = SystemError("Tarnwick.Test", "memfd_create", EMFILE).description();
    if (text.find("The server has no descriptor left") == std::string::npos ||
        text.find("limit of open descriptors (216)") == std::string::npos)
      return "the server's message: " + text;
    ::close(work.back());
    work.pop_back();
    if (!DescriptorBudgetLeavesRoom()) return "no room after a release";
    const int again = WithinDescriptorBudget(::eventfd(0, EFD_CLOEXEC));
    if (again < 0) return "the released number was refused";
    return "ok";
  });
  EXPECT_EQ(result, "ok");
}

// The table is made once for what the process will hold: opening that many
// later, on another thread, never grows it (growing a shared table stalls
// every thread that opens a descriptor meanwhile). Nothing stays open, and
// a size past the soft limit is cut to it.
TEST(DescriptorBudget, TheTableIsGrownOnceForWhatWillBeOpened) {
  const std::string result = InChild([]() -> std::string {
    // A limit within the hard one (which only root may raise).
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t top = std::min<rlim_t>(limit.rlim_max, 4096);
    if (top < 512) return "ok";  // too small a table to tell growing from not
    const rlimit set{top, top};
    if (::setrlimit(RLIMIT_NOFILE, &set) != 0) return "setrlimit";
    const auto open_now = [] {
      return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
    };
    const long half = static_cast<long>(top / 2);
    const long before = testing::DescriptorTableSize(::getpid());
    if (before <= 0 || before >= half) return "a table of " + std::to_string(before) + " to begin with";
    const auto open_before = open_now();
    GrowDescriptorTable(static_cast<std::uint64_t>(half));
    const long grown = testing::DescriptorTableSize(::getpid());
    if (grown < half) return "grown to " + std::to_string(grown) + " of " + std::to_string(half);
    if (open_now() != open_before) return "a descriptor left open";
    const std::size_t work_count = static_cast<std::size_t>(half - open_before - 8);
    std::vector<bus::UniqueFd> work;
    std::thread worker([&] {
      while (work.size() < work_count) work.emplace_back(::eventfd(0, EFD_CLOEXEC));
    });
    worker.join();
    if (!work.back()) return "eventfd";
    if (testing::DescriptorTableSize(::getpid()) != grown) return "the table grew as descriptors were opened";
    GrowDescriptorTable(1'000'000);
    const long at_limit = testing::DescriptorTableSize(::getpid());
    if (at_limit < static_cast<long>(top)) return "past the soft limit, grown to " + std::to_string(at_limit) + " only";
    if (open_now() != open_before + static_cast<long>(work_count)) return "a descriptor left open at the limit";
    return "ok";
  });
  EXPECT_EQ(result, "ok");
}

TEST(DescriptorBudget, AProcessWithoutABudgetIsToldItsOwnLimit) {
  const std::string result = InChild([]() -> std::string {
    if (DescriptorBudget() != 0) return "a budget without KeepDescriptorReserve";
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    if (WithinDescriptorBudget(fd) != fd) return "a descriptor refused without a budget";
    ::close(fd);
    const std::string text = SystemError("Tarnwick.Client", "dup", EMFILE).description();
    if (text.find("server") != std::string::npos) return "a client's message names the server: " + text;
    if (text.find("This program has no descriptor left") == std::string::npos ||
        text.find("limit of open descriptors (") == std::string::npos)
      return "the client's message: " + text;
    return "ok";
  });
  EXPECT_EQ(result, "ok");
}

}  // namespace
}  // namespace tarnwick
