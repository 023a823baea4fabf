// MemoryTrim: requests from any number of threads are served by one trim
// at a time, a burst by a single trim, and a request never goes unserved.
#include "server/memory_trim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::server {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `trims` has counted `n` trims.
bool AwaitTrims(const MemoryTrim& trims, std::uint64_t n) {
  for (int i = 0; i < 2000 && trims.trims() < n; ++i) std::this_thread::sleep_for(5ms);
  return trims.trims() >= n;
}

TEST(MemoryTrim, ABurstOfRequestsFromManyThreadsIsServedByOneTrim) {
  std::atomic<int> calls{0};
  // A gap far longer than the test: every request after the first trim
  // starts waits for it.
  MemoryTrim trim(std::chrono::hours(1), [&] { ++calls; });
  trim.Request();
  ASSERT_TRUE(AwaitTrims(trim, 1));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) trim.Request();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(trim.trims(), 1u);
  EXPECT_EQ(calls.load(), 1);
  // Ending does not wait for the gap, nor run the request still waiting.
}

TEST(MemoryTrim, ARequestMadeWhileATrimRunsGetsATrimOfItsOwnAfterIt) {
  std::mutex mutex;
  std::condition_variable changed;
  bool first_started = false, release = false;
  int calls = 0;
  MemoryTrim trim(0ms, [&] {
    std::unique_lock lock(mutex);
    if (++calls == 1) {
      first_started = true;
      changed.notify_all();
      changed.wait_for(lock, 30s, [&] { return release; });
    }
  });
  trim.Request();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return first_started; }));
  }
  // The running trim may already have passed the memory this frees.
  trim.Request();
  {
    const std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(AwaitTrims(trim, 2));
  const std::lock_guard lock(mutex);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tarnwick::server
