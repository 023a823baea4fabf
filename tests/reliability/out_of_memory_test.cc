// Out of memory at the server boundary: a load whose rows do not fit the
// server's address space throws std::bad_alloc deep inside a call. The
// caller must get 0x8007000E as an automation error, and the server must go
// on serving every object (before, anything but an AutomationError left the
// loop and ended the process with every client's objects).
#include <thread>

#include "platform/base/error_numbers.h"
#include "tests/support/processes.h"
#include "tests/server/server_fixture.h"
#include "tests/support/sanitizer.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(ServerTest, LoadTooLargeForMemoryIsOutOfMemoryForTheCallerAndTheServerGoesOn) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
  // 400 MB of address space; one row of the list below needs 300 MB in
  // SQLite and as much again in the record set.
  ServerProcess server(bus_.address(), bus_.dir() + "/server.err", 400ul << 20);
  for (int i = 0; i < 200 && bus_.ServerPid() != server.pid(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(bus_.ServerPid(), server.pid());

  client::Session session = Connect();
  auto keeper = CountriesObject(session);
  ASSERT_TRUE(keeper->ComboList("Countries"));

  for (int attempt = 0; attempt < 2; ++attempt) {  // and again: nothing of the first is left behind
    SCOPED_TRACE(attempt);
    auto huge = session.CreateObject();
    huge->Init(0);
    huge->AddComboList(bus_.ConnectionString(), "Countries", "zeroblob(300000000)", "code");
    const auto error = ErrorOf([&] { huge->ComboList("Countries"); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->number(), hresult::kOutOfMemory) << error->description();
    EXPECT_FALSE(error->description().empty());

    // The same process serves on: the loaded list, and a new object.
    ASSERT_EQ(bus_.ServerPid(), server.pid());
    auto rs = keeper->ComboList("Countries");
    ASSERT_TRUE(rs);
    EXPECT_EQ(Column(*rs, "name"), (std::vector<std::string>{"Germany", "France", "Italy"}));
    auto fresh = CountriesObject(session);
    rs = fresh->ComboList("Countries");
    ASSERT_TRUE(rs);
    EXPECT_EQ(Column(*rs, "name"), (std::vector<std::string>{"Germany", "France", "Italy"}));
  }
}

}  // namespace
}  // namespace tarnwick::testing
