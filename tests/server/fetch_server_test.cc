// The server's end of a fetch channel on a bare loop, with an answer of the
// test's own: the channel's thread answers from what the loop answered
// before only while the loop sleeps, forgets it once the loop has run
// anything else, and never answers while the loop is busy.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/fetch_channel.h"
#include "platform/ipc/memfd.h"
#include "platform/loop/event_loop.h"
#include "platform/loop/remote_queue.h"
#include "server/fetch_server.h"

namespace tarnwick::server {
namespace {

using namespace std::chrono_literals;

// A loop on a thread of its own serving one FetchServer, whose answer is
// the record set of version `version_` (the test changes it from loop
// tasks): a file of its own, `version_` pages long.
class FetchServerTest : public ::testing::Test {
 protected:
  FetchServerTest() {
    for (std::size_t pages = 1; pages <= 3; ++pages) {
      const std::vector<std::byte> bytes(pages * 4096);
      files_.push_back(bus::CreateSealedMemfd("fetch-server-test", bytes));
    }
    thread_ = std::thread([this] { RunLoop(); });
    std::unique_lock lock(mutex_);
    started_.wait_for(lock, 10s, [this] { return client_ >= 0; });
  }
  ~FetchServerTest() override {
    Run([this] { stop_ = true; });
    thread_.join();
  }

  void RunLoop() {
    EventLoop loop;
    RemoteQueue remote(loop);
    auto server = std::make_unique<FetchServer>(loop, [this](std::string_view path, std::string_view name) {
      ++asked_;
      mark_ = sleeps_.load();
      EXPECT_EQ(path, "/obj");
      if (name == "busy") return bus::FetchAnswer{};  // ask the bus: never kept
      return bus::FetchAnswer{bus::FetchAnswerKind::kRecordset, Version(version_)};
    });
    loop.SetSleepHooks(
        [&] {
          server->OpenView();
          ++sleeps_;
        },
        [&] { server->CloseView(); });
    {
      std::lock_guard lock(mutex_);
      client_end_ = server->TakeClientEnd();
      client_ = client_end_.get();
      loop_ = &loop;
      remote_ = &remote;
    }
    started_.notify_all();
    loop.RunUntil([this] { return stop_; }, 60s);
    loop.SetSleepHooks({}, {});
    server.reset();
    remote.Close();
  }

  // Runs `task` on the loop and waits until it has run.
  void Run(std::function<void()> task) {
    auto done = std::make_shared<std::atomic<bool>>(false);  // outlives a wait that gave up
    remote_->Post([this, task = std::move(task), done] {
      task();
      mark_ = sleeps_.load();
      *done = true;
    });
    for (int i = 0; i < 10000 && !*done; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(*done);
  }

  // Waits until the loop has gone back to sleep after the last answer it
  // gave or the last task it ran.
  void WaitForSleep() {
    for (int i = 0; i < 100000 && sleeps_.load() <= mark_.load(); ++i) std::this_thread::sleep_for(100us);
    ASSERT_GT(sleeps_.load(), mark_.load());
  }

  FileSlice Version(std::uint64_t version) const {
    return FileSlice{files_.at(version - 1).get(), 0, version * 4096};
  }
  bus::HeldFile NameOf(std::uint64_t version) const {
    bus::HeldFile name;
    EXPECT_TRUE(bus::IdentityOf(Version(version), name));
    return name;
  }

  // One request (naming `held` as held); the version of the record set that
  // came (with its descriptor), or kUnchanged, or -1 for "ask the bus", or
  // -2 when nothing came within `wait`.
  static constexpr long long kUnchanged = -3;
  long long Fetch(const std::string& name, std::chrono::milliseconds wait = 10s, const bus::HeldFile& held = {}) {
    EXPECT_TRUE(bus::SendFetchRequest(client_, "/obj", name, held));
    return Read(wait);
  }
  long long Read(std::chrono::milliseconds wait) {
    pollfd p{client_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return -2;
    bus::FetchAnswer answer;
    bus::UniqueFd file;
    EXPECT_TRUE(bus::ReadFetchAnswer(client_, answer, file));
    switch (answer.kind) {
      case bus::FetchAnswerKind::kAskTheBus:
        return -1;
      case bus::FetchAnswerKind::kUnchanged:
        EXPECT_FALSE(file);
        return kUnchanged;
      default:
        EXPECT_TRUE(file);
        return static_cast<long long>(answer.slice.size / 4096);
    }
  }

  std::vector<bus::UniqueFd> files_;
  std::uint64_t version_ = 1;  // the loop's
  std::atomic<int> asked_{0};
  std::atomic<int> sleeps_{0};
  std::atomic<int> mark_{0};  // sleeps_ when the loop last answered or ran a task
  bool stop_ = false;  // the loop's
  std::mutex mutex_;
  std::condition_variable started_;
  bus::UniqueFd client_end_;
  int client_ = -1;
  EventLoop* loop_ = nullptr;
  RemoteQueue* remote_ = nullptr;
  std::thread thread_;
};

TEST_F(FetchServerTest, AnswersTheLoopGaveAreGivenAgainWithoutItUntilItRunsAnythingElse) {
  // The first request of each name goes to the loop; the next ones do not,
  // while the loop sleeps.
  EXPECT_EQ(Fetch("a"), 1);
  WaitForSleep();
  EXPECT_EQ(Fetch("b"), 1);
  WaitForSleep();
  EXPECT_EQ(asked_.load(), 2);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Fetch(i % 2 ? "a" : "b"), 1);
  }
  EXPECT_EQ(asked_.load(), 2) << "the loop was asked again for answers it had given";

  // "Ask the bus" is never kept: each such request goes to the loop.
  EXPECT_EQ(Fetch("busy"), -1);
  WaitForSleep();
  EXPECT_EQ(Fetch("busy"), -1);
  EXPECT_EQ(asked_.load(), 4);

  // Anything else the loop runs may change the answers: the next requests
  // get the loop's new answer, never the one kept from before.
  Run([this] { version_ = 2; });
  WaitForSleep();
  EXPECT_EQ(Fetch("a"), 2);
  WaitForSleep();
  EXPECT_EQ(Fetch("b"), 2);
  EXPECT_EQ(asked_.load(), 6);
}

TEST_F(FetchServerTest, NothingIsAnsweredWhileTheLoopIsBusyAndTheAnswerAfterwardsIsItsNewOne) {
  EXPECT_EQ(Fetch("a"), 1);
  WaitForSleep();
  EXPECT_EQ(Fetch("a"), 1);
  ASSERT_EQ(asked_.load(), 1);

  // A task that holds the loop until the test lets it go, and changes the
  // answer on its way out.
  std::atomic<bool> running{false}, release{false};
  remote_->Post([&] {
    running = true;
    for (int i = 0; i < 10000 && !release; ++i) std::this_thread::sleep_for(1ms);
    version_ = 3;
  });
  for (int i = 0; i < 10000 && !running; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(running);
  ASSERT_TRUE(bus::SendFetchRequest(client_, "/obj", "a"));
  EXPECT_EQ(Read(300ms), -2) << "answered from the kept answers while the loop was running something";
  release = true;
  EXPECT_EQ(Read(10s), 3);
  EXPECT_EQ(asked_.load(), 2);
}

TEST_F(FetchServerTest, ARecordSetTheClientHoldsAlreadyIsAnsweredUnchangedWithoutItsDescriptor) {
  struct Case {
    const char* label;
    bus::HeldFile held;
    long long want;
  };
  const bus::HeldFile current = NameOf(1);
  bus::HeldFile other_offset = current;
  other_offset.offset = 4096;
  const Case cases[] = {
      {"nothing held", {}, 1},
      {"the answer held", current, kUnchanged},
      {"another file held", NameOf(2), 1},
      {"another slice of the file held", other_offset, 1},
      {"the answer held, again", current, kUnchanged},
  };
  // Each case twice: first answered by the loop (the view emptied by a
  // task), then from the view.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Run([] {});
    WaitForSleep();
    const int asked = asked_.load();
    EXPECT_EQ(Fetch("a", 10s, c.held), c.want) << "answered by the loop";
    EXPECT_EQ(asked_.load(), asked + 1);
    WaitForSleep();
    EXPECT_EQ(Fetch("a", 10s, c.held), c.want) << "answered from the view";
    EXPECT_EQ(asked_.load(), asked + 1) << "the loop was asked again";
  }
  // Once the answer is another record set, what the client holds is not
  // it: the new one comes with its descriptor.
  Run([this] { version_ = 2; });
  WaitForSleep();
  EXPECT_EQ(Fetch("a", 10s, current), 2);
  WaitForSleep();
  EXPECT_EQ(Fetch("a", 10s, current), 2);
  EXPECT_EQ(Fetch("a", 10s, NameOf(2)), kUnchanged);
}

TEST_F(FetchServerTest, NamesWithoutEndDoNotGrowWhatIsKeptWithoutBound) {
  // A client asking for ever new names (each answered and kept) against
  // one it fetches over and over: the view starts again once it is full,
  // and the name fetched often is back in it at once.
  const std::string long_tail(3000, 'x');
  int lost = 0;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(Fetch(long_tail + std::to_string(i)), 1);
    WaitForSleep();
    const int asked = asked_.load();
    EXPECT_EQ(Fetch("often"), 1);
    if (asked_.load() != asked) {
      ++lost;  // the view had started again: the loop answered, and it is kept
      WaitForSleep();
    }
  }
  // 300 names of 3 KB are 900 KB: the view started again at least three
  // times, and between those "often" came from the view.
  EXPECT_GE(lost, 3);
  EXPECT_LE(lost, 20);
}

TEST_F(FetchServerTest, AClientThatPilesUpRequestsLosesTheChannel) {
  EXPECT_EQ(Fetch("a"), 1);
  WaitForSleep();
  // A second request before the first answer is read: the channel shuts.
  // The client sees the hang-up before it reads anything, then reads the
  // answer it had coming, and nothing after it.
  ASSERT_TRUE(bus::SendFetchRequest(client_, "/obj", "a"));
  ASSERT_TRUE(bus::SendFetchRequest(client_, "/obj", "a"));
  pollfd p{client_, POLLRDHUP, 0};
  for (int i = 0; i < 1000 && !(p.revents & POLLRDHUP); ++i) ASSERT_GE(::poll(&p, 1, 10), 0);
  ASSERT_TRUE(p.revents & POLLRDHUP) << "the channel stayed open";
  bus::FetchAnswer answer;
  bus::UniqueFd file;
  EXPECT_TRUE(bus::ReadFetchAnswer(client_, answer, file));
  EXPECT_EQ(answer.kind, bus::FetchAnswerKind::kRecordset);
  EXPECT_FALSE(bus::ReadFetchAnswer(client_, answer, file));
  EXPECT_EQ(asked_.load(), 1);
}

}  // namespace
}  // namespace tarnwick::server
