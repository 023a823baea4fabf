// One client never stalls another. While client A keeps its own objects
// busy (inside ComboList's ten-second wait, loading a list whose query runs
// for seconds, or with a sink that does not answer), client B's calls to the
// same server are answered as if A were not there: a ComboList of a loaded
// list, an AddComboList and a new CreateInstance, each measured. A runs on a
// thread of this process with a session of its own; B on the test's thread.
// Both transports: B and A on the bus, or both on direct connections.
//
// The bound is wide on purpose (2 s against A's several seconds; about a
// millisecond is usual): what it catches is B waiting for A, which a server
// serving everyone on one thread does for A's whole wait.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error_numbers.h"
#include "silent_client.h"
#include "tests/server/server_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = 2s;            // B's calls, each
constexpr int kMaxRounds = 100;        // B's rounds, at most
constexpr auto kRounds = 4s;           // B's rounds, for at most this long
constexpr auto kRoundPause = 50ms;     // between B's rounds, to spread them over A's wait
constexpr auto kStartLimit = 30s;      // until A is busy
constexpr auto kOwnSinkAnswer = 300ms;  // B's own sink, when it has one
// The slow list: SQLite counts to this number before its one row exists.
constexpr long kSlowCount = 15'000'000;

// What A does, and what it must get. `busy` turns true once A's objects are
// occupied; `done` once A's own call or wait has ended.
struct ClientA {
  std::atomic<bool> busy{false};
  std::atomic<bool> done{false};
  std::atomic<bool> release{false};  // lets a sink that holds its event answer
};

struct Slowest {
  Clock::duration combo_list{};
  Clock::duration own_pass{};  // with own_sink: ComboList of a new object's list
  Clock::duration add_combo_list{};
  Clock::duration create_instance{};
  int rounds = 0;          // rounds run while A was busy
  int rounds_overlap = 0;  // of which A was still not done at their end
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class IsolationTest : public ServerTest, public ::testing::WithParamInterface<bool> {
 protected:
  client::SessionOptions Options() const {
    client::SessionOptions o;
    o.direct = GetParam();
    o.cache_lists = false;  // every ComboList is a call to the server
    return o;
  }

  // B's rounds of three calls while A is busy; each call timed. With
  // `own_sink`, each round's new object also loads a list with ComboList,
  // whose pass awaits B's own sink (which takes its time to answer).
  Slowest ServeB(client::Session& b, client::ComboDB& reader, client::ComboDB& registrar,
                 const ClientA& a, bool own_sink) {
    Slowest s;
    const auto until = Clock::now() + kRounds;
    for (int round = 0; round < kMaxRounds && !a.done && Clock::now() < until; ++round) {
      auto t0 = Clock::now();
      auto rs = reader.ComboList("Countries");
      const auto combo_list = Clock::now() - t0;
      EXPECT_TRUE(rs);
      if (rs) {
        EXPECT_EQ(Column(*rs, "name"), (std::vector<std::string>{"Germany", "France", "Italy"}));
      }
      t0 = Clock::now();
      registrar.AddComboList(bus_.ConnectionString(), "Units", "label", "id");
      const auto add = Clock::now() - t0;
      t0 = Clock::now();
      auto created = b.CreateObject();
      const auto create = Clock::now() - t0;
      if (own_sink) {
        created->Init(0);
        created->OnDataSourceReady([](const std::string&) { std::this_thread::sleep_for(kOwnSinkAnswer); });
        created->AddComboList(bus_.ConnectionString(), "Countries", "name", "code");
        t0 = Clock::now();
        EXPECT_TRUE(created->ComboList("Countries"));
        s.own_pass = std::max(s.own_pass, Clock::now() - t0);
      }
      created->Release();
      s.combo_list = std::max(s.combo_list, combo_list);
      s.add_combo_list = std::max(s.add_combo_list, add);
      s.create_instance = std::max(s.create_instance, create);
      ++s.rounds;
      if (!a.done) ++s.rounds_overlap;
      std::this_thread::sleep_for(kRoundPause);
    }
    return s;
  }

  // Starts A on its own thread, waits until it is busy, serves B meanwhile
  // and checks both.
  void Run(const char* what, ClientA& a, const std::function<void(client::Session&)>& body,
           bool own_sink = false) {
    client::Session b = Connect(Options());
    auto reader = CountriesObject(b);
    ASSERT_TRUE(reader->ComboList("Countries"));  // loaded before A starts
    auto registrar = b.CreateObject();
    registrar->Init(0);

    std::thread a_thread([&] {
      client::Session s = Connect(Options());
      body(s);
      a.done = true;
    });
    const auto start_limit = Clock::now() + kStartLimit;
    while (!a.busy && !a.done && Clock::now() < start_limit) std::this_thread::sleep_for(5ms);
    const bool started = a.busy && !a.done;
    Slowest s;
    if (started) s = ServeB(b, *reader, *registrar, a, own_sink);
    a.release = true;
    a_thread.join();

    ASSERT_TRUE(started) << what << ": A never got busy";
    std::printf("%s (%s): %d rounds of B while A was busy; slowest ComboList %.1f ms, AddComboList %.1f ms, "
                "CreateInstance %.1f ms\n",
                what, GetParam() ? "direct" : "bus", s.rounds_overlap, Ms(s.combo_list), Ms(s.add_combo_list),
                Ms(s.create_instance));
    EXPECT_GE(s.rounds_overlap, 1) << "A was done before B could be measured";
    EXPECT_LT(s.combo_list, kBound) << "B's ComboList waited for A";
    EXPECT_LT(s.add_combo_list, kBound) << "B's AddComboList waited for A";
    EXPECT_LT(s.create_instance, kBound) << "B's CreateInstance waited for A";
    if (own_sink) {
      std::printf("%s (%s): slowest ComboList whose pass awaits B's own sink (%lld ms to answer): %.1f ms\n", what,
                  GetParam() ? "direct" : "bus", static_cast<long long>(kOwnSinkAnswer.count()), Ms(s.own_pass));
      EXPECT_LT(s.own_pass, kBound + kOwnSinkAnswer) << "B's own pass waited for A's sink";
    }
  }
};

TEST_P(IsolationTest, AnotherClientsComboListWaitDoesNotHoldUpB) {
  // A's handler asks for a list while the pass that raised the event is
  // still under way: ComboList sleeps ten times 1000 ms and fails with the
  // timeout error, exactly as before.
  ClientA a;
  std::optional<AutomationError> error;
  Clock::duration waited{};
  Run("A in ComboList's wait", a, [&](client::Session& s) {
    auto db = s.CreateObject();
    db->Init(0);
    bool asked = false, ready = false;
    db->OnDataSourceReady([&](const std::string&) {
      if (asked) return;
      asked = true;
      a.busy = true;
      const auto t0 = Clock::now();
      error = ErrorOf([&] { db->ComboList("Countries"); });
      waited = Clock::now() - t0;
    });
    db->OnReady([&] { ready = true; });
    db->AddComboList(bus_.ConnectionString(), "Countries", "name", "code");
    s.RunUntil([&] { return ready; }, 60s);
  });
  ASSERT_TRUE(error.has_value()) << "A's ComboList did not fail";
  EXPECT_EQ(error->number(), hresult::kComboListTimeout);
  EXPECT_GE(waited, 9s) << "A's wait was cut short";
  std::printf("A's ComboList failed after %.0f ms\n", Ms(waited));
}

TEST_P(IsolationTest, AnotherClientsLongQueryDoesNotHoldUpB) {
  ClientA a;
  std::string count;
  Clock::duration loading{};
  Run("A loading a slow list", a, [&](client::Session& s) {
    auto db = s.CreateObject();
    db->Init(0);
    const std::string slow = "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                             std::to_string(kSlowCount) + ") SELECT count(*) AS n, 1 AS id FROM c)";
    db->AddComboList(bus_.ConnectionString(), slow, "n", "id");
    a.busy = true;
    const auto t0 = Clock::now();
    auto rs = db->ComboList(slow);
    loading = Clock::now() - t0;
    if (rs) {
      rs->MoveFirst();
      if (!rs->IsEOF()) count = rs->Value("n").ToString();
    }
  });
  EXPECT_EQ(count, std::to_string(kSlowCount)) << "A did not get its row";
  std::printf("A's slow list took %.0f ms\n", Ms(loading));
}

TEST_P(IsolationTest, AnotherClientsSilentSinksDoNotHoldUpB) {
  // A never answers its sinks and keeps creating objects with a list, so
  // the server always has a fresh pass of A's waiting on A's sink. B's own
  // pass, awaiting B's sink, must not end up waiting behind A's (a single
  // thread nests A's new waits above B's, which can return only after them).
  ClientA a;
  std::size_t held = 0;
  int objects = 0;
  Run("A's sinks not answering", a, [&](client::Session&) {
    SilentClient silent(bus_.address(), GetParam());
    const auto limit = Clock::now() + 30s;
    for (; objects < 100 && !a.release && Clock::now() < limit; ++objects) {
      silent.CreateWithList(bus_.ConnectionString());
      if (!a.busy) {
        silent.Sync();
        // The first pass waits on A's sink once its event has arrived.
        for (int i = 0; i < 100 && silent.events() == 0; ++i) {
          std::this_thread::sleep_for(10ms);
          silent.Sync();
        }
        a.busy = silent.events() > 0;
      }
      std::this_thread::sleep_for(50ms);
    }
    silent.Sync();
    held = silent.events();
  }, true);
  std::printf("A made %d objects; %zu of their events held unanswered\n", objects, held);
  // Every pass of A's that began waits on A's sink, one at a time per
  // object; none was answered.
  EXPECT_GE(held, 1u);
  EXPECT_LE(held, static_cast<std::size_t>(objects));
}

INSTANTIATE_TEST_SUITE_P(Transports, IsolationTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Direct" : "Bus"; });

}  // namespace
}  // namespace tarnwick::testing
