// The nesting bound against a real server: a client whose sink never
// answers makes each new object's load wait inside the previous one's
// delivery, by the timer or by its own ComboList calls. The server must stay
// within EventLoop::kMaxNesting nested waits (the stack grew by one level per
// object until it overflowed near 7,000), refuse the calls that would go
// deeper with a clear error, and go on serving an ordinary client from inside
// the waits. The server reports the deepest nesting it reached on stderr at
// exit (TARNWICK_REPORT_NESTING).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "platform/base/error_numbers.h"
#include "platform/bus/connection.h"
#include "platform/bus/errors.h"
#include "platform/loop/event_loop.h"
#include "platform/protocol/protocol.h"
#include "tests/support/processes.h"
#include "silent_client.h"
#include "tests/server/server_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

class NestingTest : public ServerTest {
 protected:
  void SetUp() override {
    ::setenv("TARNWICK_REPORT_NESTING", "1", 1);
    server_ = std::make_unique<ServerProcess>(bus_.address(), bus_.dir() + "/server.err");
    ::unsetenv("TARNWICK_REPORT_NESTING");
    // Calls reach our process once it owns the name (before that, the bus
    // would start another one by activation).
    for (int i = 0; i < 200 && bus_.ServerPid() != server_->pid(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(bus_.ServerPid(), server_->pid());
  }

  // The deepest nesting the server reported at exit, or -1.
  int DeepestReported() const {
    const std::string err = server_->Stderr();
    std::smatch match;
    const std::regex line("tarnwick-server: deepest nesting ([0-9]+)");
    return std::regex_search(err, match, line) ? std::stoi(match[1]) : -1;
  }

  std::unique_ptr<ServerProcess> server_;
};

TEST_F(NestingTest, SilentSinkCannotStackLoadsPastTheBoundAndOthersAreServedMeanwhile) {
  constexpr int kObjects = 200;  // far above the bound
  constexpr int kBound = EventLoop::kMaxNesting;
  struct Case {
    const char* what;
    bool combo_list;  // the adversary asks for each list (a call-started pass) instead of leaving it to the timer
  };
  const Case cases[] = {{"timer passes", false}, {"ComboList calls", true}};
  // One server per case would need two fixtures; one server serves both,
  // each case with its own adversary, the ordinary client across both.
  client::Session ordinary = Connect();
  auto keeper = CountriesObject(ordinary);
  ASSERT_TRUE(keeper->ComboList("Countries"));  // loaded before any adversary

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto adversary = std::make_unique<SilentClient>(bus_.address());
    auto last = std::chrono::steady_clock::now();
    for (int i = 0; i < kObjects; ++i) {
      const std::string path = adversary->CreateWithList(bus_.ConnectionString());
      last = std::chrono::steady_clock::now();
      if (c.combo_list) adversary->SendComboList(path);
    }
    // Every load timer armed above (100 ms after its registration) is due
    // before the server reads the next call: the round trip after that
    // sees every pass that began (or was held back by the bound).
    std::this_thread::sleep_until(last + 300ms);
    adversary->Sync();

    std::printf("%s: %d objects, %zu loads waiting on the silent sink\n", c.what, kObjects, adversary->events());
    // Each pass waits on its first event; deeper ones did not start.
    EXPECT_LE(adversary->events(), static_cast<std::size_t>(kBound));
    EXPECT_GE(adversary->events(), static_cast<std::size_t>(kBound / 2)) << "the adversary did not nest at all";
    if (c.combo_list) {
      std::size_t waiting = 0;
      std::size_t refused = 0;
      for (const bus::PendingCall& p : adversary->pending()) {
        if (!p.done()) {
          ++waiting;
          continue;
        }
        ASSERT_TRUE(sd_bus_message_is_method_error(p.reply().get(), nullptr)) << "a pass ended without its event answered";
        const AutomationError e = bus::ErrorFromReply(p.reply().get());
        EXPECT_EQ(e.number(), hresult::kNestedTooDeep) << e.description();
        ++refused;
      }
      EXPECT_EQ(waiting, adversary->events());
      EXPECT_EQ(waiting + refused, static_cast<std::size_t>(kObjects));
    }

    // The ordinary client is served from inside the deepest wait.
    auto rs = keeper->ComboList("Countries");
    ASSERT_TRUE(rs);
    EXPECT_EQ(Column(*rs, "name"), (std::vector<std::string>{"Germany", "France", "Italy"}));
    auto fresh = ordinary.CreateObject();
    fresh->Init(0);
    fresh->AddComboList(bus_.ConnectionString(), "Units", "label", "id");
    fresh.reset();

    // The adversary leaves: the daemon answers every delivery awaited on
    // it, the waits unwind and the held-back ticks run.
    adversary.reset();
    rs = keeper->ComboList("Countries");
    ASSERT_TRUE(rs);
    EXPECT_EQ(Column(*rs, "name"), (std::vector<std::string>{"Germany", "France", "Italy"}));
  }

  keeper.reset();  // the last object: the server exits
  const auto status = server_->Wait(30s);
  ASSERT_TRUE(status.has_value()) << "the server did not exit";
  EXPECT_EQ(*status, 0) << server_->Stderr();
  const int deepest = DeepestReported();
  ASSERT_GT(deepest, 0) << server_->Stderr();
  std::printf("deepest nesting reached: %d\n", deepest);
  EXPECT_LE(deepest, kBound + 1);  // the bound's waits, and the turns inside the deepest one
}

}  // namespace
}  // namespace tarnwick::testing
