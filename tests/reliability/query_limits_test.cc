// Long and endless queries against the real server: a query past its
// Command Timeout fails the caller's ComboList with 0x80040E31 and the server
// serves on; SIGTERM ends a server that is in the middle of an endless query
// (before, the signal was only read once the query ended, which was never);
// a client that leaves (bus or direct) stops its own running query.
#include <signal.h>

#include <thread>

#include "platform/base/error_numbers.h"
#include "tests/server/server_fixture.h"
#include "tests/support/processes.h"
#include "tests/support/sample_database.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;


class QueryLimitServerTest : public ServerTest {
 protected:
  void StartServer() {
    server_.emplace(bus_.address(), bus_.dir() + "/server.err");
    for (int i = 0; i < 200 && bus_.ServerPid() != server_->pid(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(bus_.ServerPid(), server_->pid());
  }
  std::optional<ServerProcess> server_;
};

TEST_F(QueryLimitServerTest, AQueryPastItsLimitFailsComboListAndTheServerServesOn) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  client::Session session = Connect();
  auto slow = session.CreateObject();
  slow->Init(0);
  slow->AddComboList(bus_.ConnectionString() + ";Command Timeout=1", kEndlessTable, "a", "b");
  const auto error = ErrorOf([&] { slow->ComboList(kEndlessTable); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), hresult::kQueryTimeout) << error->description();
  EXPECT_NE(error->description().find("query timeout"), std::string::npos) << error->description();

  auto fine = CountriesObject(session);
  auto rs = fine->ComboList("Countries");
  ASSERT_TRUE(rs);
  EXPECT_EQ(Column(*rs, "name"), (std::vector<std::string>{"Germany", "France", "Italy"}));
  EXPECT_EQ(bus_.ServerPid(), server_->pid());
}

TEST_F(QueryLimitServerTest, SigtermEndsTheServerInTheMiddleOfAnEndlessQuery) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  client::Session session = Connect();
  auto endless = session.CreateObject();
  endless->Init(0);
  // The registration arms the object's timer; its pass then runs the query.
  endless->AddComboList(bus_.ConnectionString() + ";Command Timeout=3600", kEndlessTable, "a", "b");

  ASSERT_TRUE(server_->AwaitBusy()) << "the endless query did not start";
  ASSERT_EQ(::kill(server_->pid(), SIGTERM), 0);
  // Wide: the point is "ends", where before it ran until SIGKILL.
  const auto status = server_->Wait(15s);
  ASSERT_TRUE(status.has_value()) << "the server ignored SIGTERM during the query";
  EXPECT_EQ(*status, 0) << server_->Stderr();
}

TEST_F(QueryLimitServerTest, AClientThatLeavesStopsItsRunningQuery) {
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "bus");
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // The only client: once its object is released the server ends, which
    // it cannot while the query runs (for an hour, by its Command Timeout).
    ReportPipe report;
    ChildProcess child([&] {
      client::Session session = Connect({.direct = direct});
      auto endless = session.CreateObject();
      if (endless->Direct() != direct) return 1;
      endless->Init(0);
      endless->AddComboList(bus_.ConnectionString() + ";Command Timeout=3600", kEndlessTable, "a", "b");
      report.Write("registered");
      for (int i = 0; i < 120; ++i) ::sleep(1);  // killed long before
      return 0;
    });
    report.CloseWriteEnd();
    ASSERT_EQ(report.ReadLine(30s), "registered");
    ASSERT_TRUE(server_->AwaitBusy()) << "the endless query did not start";

    child.Kill(SIGKILL);
    ASSERT_EQ(child.Wait(10s), 128 + SIGKILL);
    // Wide: the point is "stops", where before the query ran its hour.
    const auto status = server_->Wait(20s);
    ASSERT_TRUE(status.has_value()) << "the query of a client that left went on";
    EXPECT_EQ(*status, 0) << server_->Stderr();
  }
}

}  // namespace
}  // namespace tarnwick::testing
