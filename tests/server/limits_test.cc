// The server's limits: read from the environment (one table of variables),
// and enforced by a real server started with a small row limit.
#include <stdlib.h>

#include <map>
#include <string>
#include <thread>

#include "server/limits.h"
#include "tests/server/server_fixture.h"
#include "tests/support/processes.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

TEST(ServerLimits, EachVariableChangesItsLimitAndBadValuesKeepTheDefault) {
  const server::ServerLimits defaults;
  const std::map<std::string, std::string> env = {
      {"TARNWICK_MAX_LIST_NAME_BYTES", "100"}, {"TARNWICK_MAX_TEXT_BYTES", "200"},
      {"TARNWICK_MAX_LIST_ROWS", "300"},       {"TARNWICK_MAX_LIST_BYTES", "400"},
      {"TARNWICK_MAX_OBJECT_BYTES", "0"},      // not positive: the default stays
      {"TARNWICK_MAX_OBJECTS", "500"},         {"TARNWICK_MAX_LISTS", "600"},
  };
  std::vector<std::string> warnings;
  const auto limits = server::ServerLimits::FromEnvironment(
      [&](const char* name) -> const char* {
        const auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
      },
      [&](const std::string& w) { warnings.push_back(w); });
  EXPECT_EQ(limits.combo.max_name_bytes, 100u);
  EXPECT_EQ(limits.combo.max_text_bytes, 200u);
  EXPECT_EQ(limits.block.max_rows, 300u);
  EXPECT_EQ(limits.block.max_bytes, 400u);
  EXPECT_EQ(limits.max_objects, 500u);
  EXPECT_EQ(limits.max_lists, 600u);
  EXPECT_EQ(limits.combo.max_object_bytes, defaults.combo.max_object_bytes);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("TARNWICK_MAX_OBJECT_BYTES"), std::string::npos);
}

TEST_F(ServerTest, AListPastTheServersRowLimitFailsNamingTheLimit) {
  ::setenv("TARNWICK_MAX_LIST_ROWS", "2", 1);
  ServerProcess server(bus_.address(), bus_.dir() + "/server.err");
  ::unsetenv("TARNWICK_MAX_LIST_ROWS");
  for (int i = 0; i < 200 && bus_.ServerPid() != server.pid(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(bus_.ServerPid(), server.pid());

  client::internal::Session session = Connect();
  auto db = CountriesObject(session);  // three countries
  const auto error = ErrorOf([&] { db->ComboList("Countries"); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->number(), hresult::kOutOfMemory);
  EXPECT_NE(error->description().find("rows per list (2)"), std::string::npos) << error->description();
  auto within = session.CreateObject();
  within->Init(0);
  within->AddComboList(bus_.ConnectionString(), "Units", "label", "id");  // two units
  EXPECT_TRUE(within->ComboList("Units"));
}

}  // namespace
}  // namespace tarnwick::testing
