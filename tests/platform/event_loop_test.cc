// The event loop and the timer that runs on it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/loop/event_loop.h"
#include "platform/loop/loop_timer.h"
#include "platform/loop/remote_queue.h"
#include "platform/loop/tick_timer.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

TEST(EventLoop, TimersFireInDeadlineOrderAndCancelledOnesNever) {
  EventLoop loop;
  std::vector<int> fired;
  loop.AddTimer(30ms, [&] { fired.push_back(3); });
  loop.AddTimer(10ms, [&] { fired.push_back(1); });
  auto cancelled = loop.AddTimer(20ms, [&] { fired.push_back(2); });
  loop.CancelTimer(cancelled);
  loop.CancelTimer(12345);  // unknown ids are ignored
  ASSERT_TRUE(loop.RunUntil([&] { return fired.size() == 2; }, 2s));
  EXPECT_THAT(fired, ::testing::ElementsAre(1, 3));
}

TEST(EventLoop, PostedTasksRunOnTheNextTurnInOrder) {
  EventLoop loop;
  std::vector<int> ran;
  loop.Post([&] {
    ran.push_back(1);
    loop.Post([&] { ran.push_back(3); });
  });
  loop.Post([&] { ran.push_back(2); });
  loop.RunOnce(0ms);
  EXPECT_THAT(ran, ::testing::ElementsAre(1, 2));
  loop.RunOnce(0ms);
  EXPECT_THAT(ran, ::testing::ElementsAre(1, 2, 3));
}

TEST(EventLoop, FileEventsReportReadableDataAndHangUp) {
  EventLoop loop;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  bool hung_up = false;
  loop.WatchFd(fds[0], EventLoop::kReadable, [&](int) {
    char buf[16];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) got.append(buf, n);
    if (n == 0) {
      hung_up = true;
      loop.UnwatchFd(fds[0]);
    }
  });
  EXPECT_EQ(loop.WatchedMask(fds[0]), EventLoop::kReadable);
  EXPECT_EQ(loop.WatchedMask(fds[1]), -1) << "never watched";
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ASSERT_TRUE(loop.RunUntil([&] { return got == "abc"; }, 2s));
  ::close(fds[1]);
  ASSERT_TRUE(loop.RunUntil([&] { return hung_up; }, 2s));
  EXPECT_EQ(loop.WatchedMask(fds[0]), -1) << "unwatched by its callback";
  ::close(fds[0]);
}

TEST(EventLoop, AFileCallbackThatWaitsNestedForAnotherFileIsServedEveryTime) {
  // Each turn keeps its polled descriptors from turn to turn, one set per
  // depth: the nested turns must serve the other file, and the outer turn
  // must go on with its own afterwards, again and again.
  EventLoop loop;
  int outer[2];
  int inner[2];
  ASSERT_EQ(::pipe(outer), 0);
  ASSERT_EQ(::pipe(inner), 0);
  std::vector<std::string> order;
  int inner_reads = 0;
  loop.WatchFd(inner[0], EventLoop::kReadable, [&](int) {
    char c;
    if (::read(inner[0], &c, 1) == 1) {
      ++inner_reads;
      order.push_back("inner");
    }
  });
  loop.WatchFd(outer[0], EventLoop::kReadable, [&](int) {
    char c;
    if (::read(outer[0], &c, 1) != 1) return;
    const int before = inner_reads;
    ASSERT_EQ(::write(inner[1], "i", 1), 1);
    EXPECT_TRUE(loop.RunUntil([&] { return inner_reads > before; }, 2s));
    order.push_back("outer");
  });
  for (int round = 1; round <= 3; ++round) {
    ASSERT_EQ(::write(outer[1], "o", 1), 1);
    ASSERT_TRUE(loop.RunUntil([&] { return order.size() == 2u * round; }, 2s)) << "round " << round;
  }
  EXPECT_THAT(order, ::testing::ElementsAre("inner", "outer", "inner", "outer", "inner", "outer"));
  for (int fd : {outer[0], outer[1], inner[0], inner[1]}) ::close(fd);
}

TEST(EventLoop, AHangUpWatchIgnoresUnreadDataAndReportsThePeerClosing) {
  // What the server's router relies on: a second descriptor of a client's
  // socket, never read, tells when the client has gone and nothing else.
  EventLoop loop;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::vector<int> reports;
  loop.WatchFd(fds[0], EventLoop::kHangUp, [&](int bits) {
    reports.push_back(bits);
    loop.UnwatchFd(fds[0]);
  });
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  EXPECT_FALSE(loop.RunUntil([&] { return !reports.empty(); }, 200ms)) << "data is not a hang-up";
  ::close(fds[1]);
  ASSERT_TRUE(loop.RunUntil([&] { return !reports.empty(); }, 2s));
  EXPECT_TRUE(reports[0] & EventLoop::kHangUp);
  ::close(fds[0]);
}

TEST(EventLoop, NestedWaitInsideACallbackKeepsServingEvents) {
  EventLoop loop;
  std::vector<std::string> order;
  bool inner_done = false;
  loop.AddTimer(1ms, [&] {
    order.push_back("outer begins");
    loop.AddTimer(5ms, [&] {
      order.push_back("inner fires");
      inner_done = true;
    });
    EXPECT_TRUE(loop.RunUntil([&] { return inner_done; }, 2s));
    order.push_back("outer ends");
  });
  ASSERT_TRUE(loop.RunUntil([&] { return order.size() == 3; }, 2s));
  EXPECT_THAT(order, ::testing::ElementsAre("outer begins", "inner fires", "outer ends"));
}

TEST(EventLoop, ANestedWaitEndsOnceDoneAndLeavesLaterWorkToItsCaller) {
  // The awaited reply and a new call become ready in the same turn: the call
  // must run after the wait has returned, not nested inside it.
  EventLoop loop;
  std::vector<std::string> order;
  loop.AddTimer(1ms, [&] {
    bool replied = false;
    loop.Post([&] {
      replied = true;
      order.push_back("reply");
    });
    loop.Post([&] { order.push_back("next call"); });
    EXPECT_TRUE(loop.RunUntil([&] { return replied; }, 2s));
    order.push_back("wait returned");
  });
  ASSERT_TRUE(loop.RunUntil([&] { return order.size() == 3; }, 2s));
  EXPECT_THAT(order, ::testing::ElementsAre("reply", "wait returned", "next call"));
}

TEST(EventLoop, TasksQueuedBehindAWaitingTaskRunInsideItsWait) {
  // Two calls read in one turn: the first waits for something only the
  // second provides (a server waiting on a sink while the same client, or
  // another, has already sent its next call). The second must run inside the
  // first's wait, not only after it has given up.
  EventLoop loop;
  std::vector<std::string> order;
  bool provided = false;
  bool waited = false;
  loop.Post([&] {
    order.push_back("first waits");
    waited = loop.RunUntil([&] { return provided; }, 5s);
    order.push_back("first done");
  });
  loop.Post([&] {
    provided = true;
    order.push_back("second");
  });
  loop.Post([&] { order.push_back("third"); });
  ASSERT_TRUE(loop.RunUntil([&] { return order.size() == 4; }, 10s));
  EXPECT_TRUE(waited);
  // The third ran after the wait ended (it was not needed inside it).
  EXPECT_THAT(order, ::testing::ElementsAre("first waits", "second", "first done", "third"));
}

TEST(RemoteQueue, TasksFromOtherThreadsRunOnTheLoopsThreadInTheOrderOfPosting) {
  // Two posting threads; each one's tasks keep its own order, all run on
  // the loop's thread, and a task that waits lets the ones behind it run
  // inside its wait, as locally posted tasks do.
  EventLoop loop;
  RemoteQueue queue(loop);
  constexpr int kPerThread = 2000;
  std::vector<std::pair<int, int>> seen;  // (thread, sequence)
  bool off_thread = false;
  bool waited = false;
  const auto loop_thread = std::this_thread::get_id();
  auto poster = [&](int who) {
    for (int i = 0; i < kPerThread; ++i) {
      ASSERT_TRUE(queue.Post([&, who, i] {
        if (std::this_thread::get_id() != loop_thread) off_thread = true;
        seen.emplace_back(who, i);
        // The first task of thread 0 waits for its successor from the same
        // thread, which must reach it inside the wait.
        if (who == 0 && i == 0)
          waited = loop.RunUntil([&] { return std::count(seen.begin(), seen.end(), std::make_pair(0, 1)) > 0; }, 10s);
      }));
    }
  };
  std::thread a(poster, 0), b(poster, 1);
  const bool all = loop.RunUntil([&] { return seen.size() == 2 * kPerThread; }, 20s);
  a.join();
  b.join();
  ASSERT_TRUE(all);
  EXPECT_TRUE(waited);
  EXPECT_FALSE(off_thread);
  int next[2] = {0, 0};
  for (const auto& [who, i] : seen) {
    ASSERT_EQ(i, next[who]) << "thread " << who << "'s tasks out of order";
    ++next[who];
  }

  queue.Close();
  bool ran = false;
  EXPECT_FALSE(queue.Post([&] { ran = true; }));
  loop.RunOnce(0ms);
  EXPECT_FALSE(ran);
}

TEST(EventLoop, RunUntilGivesUpAtItsTimeout) {
  EventLoop loop;
  EXPECT_FALSE(loop.RunUntil([] { return false; }, 20ms));
}

std::chrono::microseconds ThreadCpuTime() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

TEST(EventLoop, ServesDataAndTimersAndSleepsWhenIdle) {
  EventLoop loop;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  loop.WatchFd(fds[0], EventLoop::kReadable, [&](int) {
    char buf[16];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  // Data that arrives right after the loop began to wait, and data that
  // arrives long after, are both served.
  std::thread writer([&] {
    std::this_thread::sleep_for(100us);
    (void)!::write(fds[1], "a", 1);
    std::this_thread::sleep_for(50ms);
    (void)!::write(fds[1], "b", 1);
  });
  ASSERT_TRUE(loop.RunUntil([&] { return got == "ab"; }, 5s));
  writer.join();

  // Idle with a timer every 20 ms: the loop spends almost all of a 300 ms
  // wait asleep.
  int ticks = 0;
  std::function<void()> tick = [&] {
    ++ticks;
    loop.AddTimer(20ms, tick);
  };
  loop.AddTimer(20ms, tick);
  const auto cpu_before = ThreadCpuTime();
  EXPECT_FALSE(loop.RunUntil([] { return false; }, 300ms));
  const auto cpu_used = ThreadCpuTime() - cpu_before;
  EXPECT_GE(ticks, 5);
  EXPECT_LT(cpu_used, 100ms) << "the loop spun while idle";
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(TickTimer, TicksAtEachIntervalUntilStopped) {
  EventLoop loop;
  LoopTimerFactory factory(loop);
  auto timer = factory.CreateTickTimer();
  int ticks = 0;
  timer->TimerTicked = [&] {
    if (++ticks == 3) timer->Interval(0);
  };
  timer->Interval(5);
  ASSERT_TRUE(loop.RunUntil([&] { return ticks == 3; }, 2s));
  loop.RunUntil([] { return false; }, 40ms);
  EXPECT_EQ(ticks, 3) << "no tick after Interval(0)";
}

TEST(TickTimer, ReArmingStartsAFreshDelay) {
  EventLoop loop;
  LoopTimerFactory factory(loop);
  auto timer = factory.CreateTickTimer();
  int ticks = 0;
  timer->TimerTicked = [&] { ++ticks; };
  timer->Interval(200);
  // Re-arm several times faster than the interval: it must not tick between.
  for (int i = 0; i < 4; ++i) {
    loop.RunUntil([] { return false; }, 20ms);
    timer->Interval(0);
    timer->Interval(200);
  }
  EXPECT_EQ(ticks, 0);
  ASSERT_TRUE(loop.RunUntil([&] { return ticks == 1; }, 2s));
  timer->Interval(0);
}

TEST(TickTimer, HandlerMayDestroyItsTimer) {
  EventLoop loop;
  LoopTimerFactory factory(loop);
  auto timer = factory.CreateTickTimer();
  int ticks = 0;
  timer->TimerTicked = [&] {
    ++ticks;
    timer.reset();
  };
  timer->Interval(1);
  ASSERT_TRUE(loop.RunUntil([&] { return ticks == 1; }, 2s));
  loop.RunUntil([] { return false; }, 20ms);
  EXPECT_EQ(ticks, 1);
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Each tick waits inside the loop (as a pass waits for a sink that never
// answers), and every other timer's tick comes due meanwhile: without a
// bound each would nest inside the previous wait, one stack frame set per
// timer. Past the bound, ticks wait until the waits unwind, then all run.
TEST(TickTimer, TicksDoNotNestPastTheBoundAndRunOnceTheWaitsUnwind) {
  EventLoop loop;
  LoopTimerFactory factory(loop);
  constexpr int kTimers = EventLoop::kMaxNesting + 20;
  int ran = 0;
  int deepest = 0;
  bool release = false;
  std::vector<std::unique_ptr<TickTimer>> timers;
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(factory.CreateTickTimer());
    TickTimer* t = timers.back().get();
    t->TimerTicked = [&, t] {
      t->Interval(0);
      ++ran;
      deepest = std::max(deepest, loop.depth());
      loop.RunUntil([&] { return release; }, 20s);
    };
    t->Interval(1);
  }
  // Releases the waits later, whatever depth the loop is at then.
  loop.AddTimer(300ms, [&] { release = true; });
  ASSERT_TRUE(loop.RunUntil([&] { return ran == kTimers; }, 30s));
  EXPECT_LE(deepest, EventLoop::kMaxNesting);
  EXPECT_EQ(loop.depth(), 0);
}

}  // namespace
}  // namespace tarnwick
