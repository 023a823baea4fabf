// A load pass that fails is visible: the server writes one line for it on
// stderr (list name, number, source, description; never the connection
// string or its password), and the owner of the object hears of it by the
// LoadFailed signal if it asked, and only then. The server runs as a child
// of the test so that its stderr can be read.
#include <chrono>
#include <thread>

#include <gmock/gmock.h>

#include "platform/protocol/protocol.h"
#include "tests/server/server_fixture.h"
#include "tests/support/processes.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kEventWait = 60s;  // an upper bound, never a speed target
constexpr const char* kSecret = "Sup3rS3cret";

class LoadFailureTest : public ServerTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(bus_.address(), bus_.dir() + "/server.err");
    for (int i = 0; i < 200 && bus_.ServerPid() != server_->pid(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(bus_.ServerPid(), server_->pid());
  }
  // The lists every object registers: one that loads, then one whose table
  // does not exist, on a connection string that carries a password.
  void Register(client::ComboDB& db) {
    db.Init(0);
    const std::string cs = bus_.ConnectionString() + ";User ID=admin;Password=" + kSecret;
    db.AddComboList(cs, "Countries", "name", "code");
    db.AddComboList(cs, "Missing", "name", "code");
  }
  std::unique_ptr<ServerProcess> server_;
};

// Counts every LoadFailed signal that reaches a connection, whoever it is for.
struct SignalCounter {
  explicit SignalCounter(bus::BusConnection& conn)
      : slot(conn.AddFilter([this](sd_bus_message* m) {
          if (sd_bus_message_is_signal(m, protocol::kLoadStatusInterface, protocol::kLoadFailed.name) > 0) ++count;
          return false;
        })) {}
  int count = 0;
  bus::ObjectSlot slot;
};

TEST_F(LoadFailureTest, AFailedTimerPassIsLoggedAndSentToTheOwnerThatAskedOnBothTransports) {
  // Holds this server (whose stderr the test reads) from one transport to the next.
  auto holder_session = Connect({.direct = false});
  auto holder = holder_session.CreateObject();
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "bus");
    auto watching_session = Connect({.direct = direct});
    auto quiet_session = Connect({.direct = direct});
    auto watching = watching_session.CreateObject();
    auto quiet = quiet_session.CreateObject();
    ASSERT_EQ(watching->Direct(), direct);
    SignalCounter on_watching(ConnectionOf(*watching));
    SignalCounter on_quiet(ConnectionOf(*quiet));

    std::vector<std::string> events, failures;
    watching->OnDataSourceReady([&](const std::string& name) { events.push_back(name); });
    watching->OnReady([&] { events.push_back("<Ready>"); });
    watching->OnLoadFailed([&](const std::string& list, const AutomationError& e) {
      failures.push_back(list + " " + e.HexNumber() + " " + e.description());
    });
    std::vector<std::string> quiet_events;
    quiet->OnDataSourceReady([&](const std::string& name) { quiet_events.push_back(name); });
    Register(*watching);
    Register(*quiet);

    // The timer's passes: Countries loads, Missing fails and stops the pass.
    // Both clients are served, in turns, since the server awaits each sink.
    const auto both = [&](const std::function<bool()>& done) {
      for (auto turns = kEventWait / 50ms; turns > 0 && !done(); --turns) {
        watching_session.RunUntil(done, 25ms);
        quiet_session.RunUntil(done, 25ms);
      }
      return done();
    };
    ASSERT_TRUE(both([&] { return !failures.empty() && !quiet_events.empty(); }));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rfind("Missing 0x80040E37 ", 0), 0u) << failures[0];
    EXPECT_THAT(failures[0], HasSubstr("Missing"));
    EXPECT_THAT(failures[0], Not(HasSubstr(kSecret)));
    EXPECT_EQ(events, std::vector<std::string>{"Countries"}) << "no Ready after a failed pass";

    // Each object's next ComboList runs the pass again and fails at once.
    // Its reply leaves after any signal of that pass, on the same
    // connection: once the call has failed, a signal would have arrived.
    for (auto* db : {watching.get(), quiet.get()}) {
      const auto e = ErrorOf([&] { db->ComboList("Countries"); });
      ASSERT_TRUE(e);
      EXPECT_EQ(e->number(), hresult::kNoSuchTable);
    }
    watching_session.Process();
    quiet_session.Process();
    EXPECT_EQ(failures.size(), 2u) << "the watching owner hears of the call's pass too";
    EXPECT_EQ(on_watching.count, 2);
    EXPECT_EQ(on_quiet.count, 0) << "an owner that did not ask is sent nothing";
    watching->Release();
    quiet->Release();
  }

  holder->Release();
  ASSERT_TRUE(server_->Wait(30s)) << "the server ends with its last object";
  const std::string log = server_->Stderr();
  EXPECT_THAT(log, HasSubstr("tarnwick-server: started, "));
  EXPECT_THAT(log, HasSubstr("tarnwick-server: exiting, status 0"));
  // One line per failed pass: two objects, two passes each, two transports.
  const std::string line = "tarnwick-server: list \"Missing\" failed to load: error 0x80040E37 from ";
  std::size_t lines = 0;
  for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 8u) << log;
  EXPECT_THAT(log, Not(HasSubstr(kSecret)));
  EXPECT_THAT(log, Not(HasSubstr("Password")));
  EXPECT_THAT(log, Not(HasSubstr("Data Source")));
  EXPECT_THAT(log, Not(HasSubstr("loaded:"))) << "successes only with --verbose";
}

}  // namespace
}  // namespace tarnwick::testing
