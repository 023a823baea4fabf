// EarlyReads over scripted connections whose statements run until the test
// lets them go: the order and bounds of the reads (a client's in the order
// begun, clients in turn, the bounds the server's whatever the number of
// clients), dropping (queued: never begun; running: interrupted; a client
// that ends), and what a pass's Await and AwaitLogin get (rows, the read's
// own error, or "read it yourself", at once when only other clients' reads
// are under way).
#include "platform/loader/early_reads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/automation_error.h"
#include "platform/base/error_numbers.h"
#include "platform/records/record_block_builder.h"
#include "tests/support/error_of.h"

namespace tarnwick::loader {
namespace {

using namespace std::chrono_literals;
using testing::ErrorOf;
using Clock = std::chrono::steady_clock;

// What every scripted connection shares with the test.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> started;      // statements, in the order they began
  std::set<std::string> released;        // statements that may end
  std::map<std::string, AutomationError> failures;  // statement -> its error
  std::vector<std::string> interrupted;  // statements running when interrupted
  bool fail_login = false;
  int logins = 0;
  int running = 0;
  int most_running = 0;

  void Release(const std::string& statement) {
    const std::lock_guard lock(mutex);
    released.insert(statement);
    changed.notify_all();
  }
  // Bounded: whether `done` came true within 10 s.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, done);
  }
};

class ScriptedConnection final : public Connection {
 public:
  explicit ScriptedConnection(Script& script) : script_(script) {}
  void Open(std::string_view, std::string_view, std::string_view, std::int32_t) override {
    const std::lock_guard lock(script_.mutex);
    ++script_.logins;
    if (script_.fail_login) throw AutomationError(hresult::kFail, "Scripted", "login refused");
    open_ = true;
  }
  void Close() override { open_ = false; }
  bool IsOpen() const override { return open_; }
  std::shared_ptr<const RecordBlock> Execute(std::string_view statement) override {
    const std::string sql(statement);
    std::unique_lock lock(script_.mutex);
    current_ = sql;
    script_.started.push_back(sql);
    script_.most_running = std::max(script_.most_running, ++script_.running);
    script_.changed.notify_all();
    script_.changed.wait(lock, [&] { return interrupted_ || script_.released.contains(sql); });
    --script_.running;
    current_.clear();
    script_.changed.notify_all();
    if (interrupted_) throw AutomationError(hresult::kCancelled, "Scripted", "interrupted");
    if (auto it = script_.failures.find(sql); it != script_.failures.end()) throw it->second;
    RecordBlockBuilder b;
    b.AddColumn("Source", DataType::kVarWChar, 0, false);
    b.AppendBytes(0, sql);
    b.EndRow();
    return b.Finish();
  }
  void Interrupt() override {
    const std::lock_guard lock(script_.mutex);
    interrupted_ = true;
    if (!current_.empty()) script_.interrupted.push_back(current_);
    script_.changed.notify_all();
  }

 private:
  Script& script_;
  bool open_ = false;
  bool interrupted_ = false;  // under the script's mutex
  std::string current_;       // under the script's mutex
};

class EarlyReadsTest : public ::testing::Test {
 protected:
  // The reads, with `clients` clients of their own.
  void Make(std::size_t per_database, std::size_t threads, std::size_t clients = 2) {
    clients_.clear();
    reads_.reset();
    reads_.emplace([this] { return std::make_shared<ScriptedConnection>(script_); }, per_database, threads);
    for (std::size_t i = 0; i < clients; ++i) clients_.push_back(std::make_unique<EarlyReads::Client>(*reads_));
  }
  std::shared_ptr<EarlyRead> Begin(const std::string& database, const std::string& statement,
                                   std::size_t client = 0) {
    return clients_.at(client)->Begin(database, "cs of " + database, statement, false);
  }
  // The pass's wait for `read`: the statement its rows hold, "null" when
  // the caller is to read itself, or "error: <description>".
  std::string Await(const std::shared_ptr<EarlyRead>& read, const std::string& database, const std::string& statement,
                    Clock::time_point errors_since = Clock::time_point::min()) {
    try {
      auto rows = reads_->Await(read, database, statement, errors_since, [] { return false; });
      return rows ? std::string(rows->Value(0, 0).AsBytes()) : "null";
    } catch (const AutomationError& e) {
      return "error: " + e.description();
    }
  }
  std::vector<std::string> Started() {
    const std::lock_guard lock(script_.mutex);
    return script_.started;
  }
  // One thread for database A, running `running` with `queued` behind it.
  std::pair<std::shared_ptr<EarlyRead>, std::shared_ptr<EarlyRead>> RunningAndQueued(const std::string& running,
                                                                                      const std::string& queued) {
    Make(1, 8);
    auto first = Begin("A", running);
    auto second = Begin("A", queued);
    EXPECT_TRUE(StartedCount(1));
    return {first, second};
  }
  bool StartedCount(std::size_t n) {
    return script_.WaitFor([&] { return script_.started.size() >= n; });
  }

  Script script_;
  std::optional<EarlyReads> reads_;  // after the script: its threads end first
  std::vector<std::unique_ptr<EarlyReads::Client>> clients_;
};

TEST_F(EarlyReadsTest, ReadsRunInTheOrderBegunAtMostPerDatabaseAtOnceOnConnectionsKeptOpen) {
  Make(2, 8);
  std::vector<std::shared_ptr<EarlyRead>> handles;
  const std::vector<std::string> sql{"s0", "s1", "s2", "s3", "s4"};
  for (const auto& s : sql) handles.push_back(Begin("A", s));
  // Taken in order; two threads may reach the database in either order.
  ASSERT_TRUE(StartedCount(2));
  EXPECT_THAT(Started(), ::testing::UnorderedElementsAre("s0", "s1"));
  EXPECT_EQ(reads_->counts().queued, 3u);
  // The pass waits for the first while it runs.
  auto first = std::async(std::launch::async, [&] { return Await(handles[0], "A", "s0"); });
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  script_.Release("s0");
  EXPECT_EQ(first.get(), "s0");
  ASSERT_TRUE(StartedCount(3));
  EXPECT_EQ(Started().back(), "s2");
  for (const auto& s : sql) script_.Release(s);
  for (std::size_t i = 1; i < sql.size(); ++i) EXPECT_EQ(Await(handles[i], "A", sql[i]), sql[i]);
  const auto started = Started();
  ASSERT_EQ(started.size(), sql.size());
  EXPECT_THAT(std::vector<std::string>(started.begin() + 3, started.end()), ::testing::UnorderedElementsAre("s3", "s4"));
  EXPECT_LE(script_.most_running, 2);
  EXPECT_EQ(script_.logins, 2) << "each thread logs in once and keeps its connection";
  // Another database's statement, or another statement, is not this read's.
  const auto other = Begin("A", "s5");
  script_.Release("s5");
  EXPECT_EQ(Await(other, "B", "s5"), "null");
  EXPECT_EQ(Await(other, "A", "s6"), "null");
}

TEST_F(EarlyReadsTest, ADroppedReadNeverBeginsOrIsInterruptedAndNoOneWaitsForIt) {
  auto [running, queued] = RunningAndQueued("r0", "q1");
  queued.reset();
  EXPECT_EQ(reads_->counts().queued, 0u);
  running.reset();  // interrupted where it runs
  ASSERT_TRUE(script_.WaitFor([&] { return script_.running == 0; }));
  EXPECT_EQ(script_.interrupted, std::vector<std::string>{"r0"});
  // The next read gets a fresh connection (the interrupted one is done for).
  auto next = Begin("A", "n2");
  script_.Release("n2");
  EXPECT_EQ(Await(next, "A", "n2"), "n2");
  EXPECT_EQ(Started(), (std::vector<std::string>{"r0", "n2"})) << "the dropped queued read began";
  EXPECT_EQ(script_.logins, 2);
}

TEST_F(EarlyReadsTest, APassGetsTheReadsOwnErrorUnlessItIsOlderThanThePassAndItsLoginStandsForItsOpen) {
  Make(2, 8);
  script_.failures.emplace("bad", AutomationError(hresult::kNoSuchTable, "Scripted", "no such table: bad"));
  auto bad = Begin("A", "bad");
  const auto login = reads_->AwaitLogin(bad, "cs of A", [] { return false; });
  EXPECT_EQ(login, EarlyReads::Login::kOpened);
  EXPECT_EQ(reads_->AwaitLogin(bad, "another string", [] { return false; }), EarlyReads::Login::kUnknown);
  script_.Release("bad");
  EXPECT_EQ(Await(bad, "A", "bad"), "error: no such table: bad");
  const auto pass_began = Clock::now();
  EXPECT_EQ(Await(bad, "A", "bad", pass_began), "null") << "an error from before the pass was handed to it";

  // A failed login is the open's own error; the statement is then the pass's.
  {
    const std::lock_guard lock(script_.mutex);
    script_.fail_login = true;
  }
  auto refused = Begin("B", "t0");
  const auto error = ErrorOf([&] { reads_->AwaitLogin(refused, "cs of B", [] { return false; }); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description(), "login refused");
  EXPECT_EQ(Await(refused, "B", "t0"), "null");
}

TEST_F(EarlyReadsTest, ADatabaseWaitsForNoOtherAndAReadNoThreadWillTakeIsThePasssAtOnce) {
  Make(1, 1);  // one thread in all
  auto slow = Begin("A", "slow");
  ASSERT_TRUE(StartedCount(1));
  auto other = Begin("B", "other");
  // No thread serves B: the pass reads it itself, at once, and it never begins here.
  EXPECT_EQ(Await(other, "B", "other"), "null");
  script_.Release("slow");
  EXPECT_EQ(Await(slow, "A", "slow"), "slow");
  EXPECT_EQ(Started(), std::vector<std::string>{"slow"});

  Make(1, 2);
  auto a = Begin("A", "a");
  auto b = Begin("B", "b");
  ASSERT_TRUE(StartedCount(3)) << "a slow read of one database held up another's";
  script_.Release("b");
  EXPECT_EQ(Await(b, "B", "b"), "b");
  script_.Release("a");
  EXPECT_EQ(Await(a, "A", "a"), "a");
}

// Ending while reads run and wait: the running one is interrupted, every
// thread is joined, and the handles outlive the table harmlessly.
TEST_F(EarlyReadsTest, EndingInterruptsRunningReadsAndLeavesHandlesHarmless) {
  auto [running, queued] = RunningAndQueued("r", "q");
  reads_.reset();  // before its clients
  EXPECT_EQ(script_.interrupted, std::vector<std::string>{"r"});
  EXPECT_EQ(Started(), std::vector<std::string>{"r"});
  running.reset();
  queued.reset();
}

// One thread for the database: once client 0's first read runs, its other
// 19 and client 1's two are taken one of each client in turn, so client 1
// waits for one read of client 0, not for all of them.
TEST_F(EarlyReadsTest, ADatabasesReadsAreTakenRoundRobinAcrossClients) {
  Make(1, 8);
  std::vector<std::pair<std::shared_ptr<EarlyRead>, std::string>> handles;
  const auto begin = [&](const std::string& sql, std::size_t client) {
    handles.emplace_back(Begin("A", sql, client), sql);
  };
  begin("a0", 0);
  ASSERT_TRUE(StartedCount(1));
  for (int i = 1; i < 20; ++i) begin("a" + std::to_string(i), 0);
  begin("b0", 1);
  begin("b1", 1);
  for (const auto& [handle, sql] : handles) script_.Release(sql);
  ASSERT_TRUE(StartedCount(handles.size()));
  std::vector<std::string> expected{"a0", "b0", "a1", "b1"};
  for (int i = 2; i < 20; ++i) expected.push_back("a" + std::to_string(i));
  EXPECT_EQ(Started(), expected);
  for (const auto& [handle, sql] : handles) EXPECT_EQ(Await(handle, "A", sql), sql);
  EXPECT_EQ(script_.logins, 1) << "one connection serves every client of the database";
}

// Client 1's read waits behind client 0's slow one: its pass gets "read it
// yourself" at once (login and rows), and the read never begins here.
// Client 0's own next read, queued behind its slow one, is waited for.
TEST_F(EarlyReadsTest, APassWhoseReadWaitsOnlyBehindAnotherClientsReadsReadsItselfAtOnce) {
  Make(1, 8);
  auto slow = Begin("A", "slow", 0);
  ASSERT_TRUE(StartedCount(1));
  auto mine = Begin("A", "mine", 1);
  auto next = Begin("A", "next", 0);
  auto login = std::async(std::launch::async, [&] { return reads_->AwaitLogin(mine, "cs of A", [] { return false; }); });
  ASSERT_EQ(login.wait_for(10s), std::future_status::ready) << "the open waited behind another client's read";
  EXPECT_EQ(login.get(), EarlyReads::Login::kUnknown);
  auto rows = std::async(std::launch::async, [&] { return Await(mine, "A", "mine"); });
  ASSERT_EQ(rows.wait_for(10s), std::future_status::ready) << "the pass waited behind another client's read";
  EXPECT_EQ(rows.get(), "null");
  EXPECT_EQ(reads_->counts().queued, 1u) << "the read taken out left its queue (client 0's next is left)";

  auto own = std::async(std::launch::async, [&] { return Await(next, "A", "next"); });
  EXPECT_EQ(own.wait_for(50ms), std::future_status::timeout) << "a read next in its client's own order was taken out";
  script_.Release("slow");
  script_.Release("next");
  ASSERT_EQ(own.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(own.get(), "next");
  EXPECT_EQ(Await(slow, "A", "slow"), "slow");
  EXPECT_EQ(Started(), (std::vector<std::string>{"slow", "next"}));
}

// A client that ends (its layer, its client gone) drops its queued reads and
// interrupts its running one at once, while another client's read still
// runs; the other client's reads go on and finish.
TEST_F(EarlyReadsTest, AClientThatEndsDropsItsReadsWithoutWaitingForAnotherClients) {
  Make(2, 8);
  auto a0 = Begin("A", "a0", 0);
  auto b0 = Begin("A", "b0", 1);
  ASSERT_TRUE(StartedCount(2));
  auto a1 = Begin("A", "a1", 0);
  auto b1 = Begin("A", "b1", 1);
  auto gone = std::async(std::launch::async, [&] { clients_[0].reset(); });
  ASSERT_EQ(gone.wait_for(10s), std::future_status::ready) << "the client's end waited for another client's read";
  gone.get();
  EXPECT_EQ(script_.interrupted, std::vector<std::string>{"a0"});
  EXPECT_EQ(Await(a0, "A", "a0"), "null");
  EXPECT_EQ(Await(a1, "A", "a1"), "null");
  script_.Release("b0");
  script_.Release("b1");
  EXPECT_EQ(Await(b0, "A", "b0"), "b0");
  EXPECT_EQ(Await(b1, "A", "b1"), "b1");
  EXPECT_THAT(Started(), ::testing::UnorderedElementsAre("a0", "b0", "b1")) << "a dropped queued read began";
  EXPECT_EQ(reads_->counts().queued, 0u) << "an ended client's read was left queued";
}

// Eight clients, each with three reads of A and one of B: the bounds (two
// per database, three in all) hold for all of them together, and the
// threads end once nothing is left.
TEST_F(EarlyReadsTest, TheBoundsHoldForAllClientsTogetherAndThreadsEndWhenIdle) {
  constexpr std::size_t kClients = 8;
  Make(2, 3, kClients);
  std::vector<std::pair<std::shared_ptr<EarlyRead>, std::pair<std::string, std::string>>> handles;
  std::size_t most_threads = 0;
  for (std::size_t c = 0; c < kClients; ++c) {
    for (int i = 0; i < 3; ++i) {
      const std::string sql = "A" + std::to_string(c) + "." + std::to_string(i);
      handles.push_back({Begin("A", sql, c), {"A", sql}});
      most_threads = std::max(most_threads, reads_->counts().threads);
    }
    const std::string sql = "B" + std::to_string(c);
    handles.push_back({Begin("B", sql, c), {"B", sql}});
    most_threads = std::max(most_threads, reads_->counts().threads);
  }
  ASSERT_TRUE(script_.WaitFor([&] { return script_.running == 3; })) << "the reads did not run three at once";
  EXPECT_EQ(reads_->counts().threads, 3u);
  EXPECT_LE(most_threads, 3u);
  for (const auto& [handle, where] : handles) script_.Release(where.second);
  ASSERT_TRUE(StartedCount(handles.size()));
  for (const auto& [handle, where] : handles) EXPECT_EQ(Await(handle, where.first, where.second), where.second);
  EXPECT_LE(script_.most_running, 3);
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = reads_->counts().threads == 0;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended) << "threads stayed with nothing to read";
}

}  // namespace
}  // namespace tarnwick::loader
