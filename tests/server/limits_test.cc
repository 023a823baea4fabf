// The server's limits: read from the environment (one table of variables),
// and enforced by a real server started with a small row limit.
#include <stdlib.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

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
      {"TARNWICK_MAX_SINKS", "7"},
      {"TARNWICK_MAX_LOADERS", "7"},           {"TARNWICK_MAX_LOADERS_PER_DATABASE", "2"},
      {"TARNWICK_LOADER_IDLE_MS", "250"},      {"TARNWICK_LOADER_MEMORY_BYTES", "1048576x"},  // not a number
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
  EXPECT_EQ(limits.combo.max_sinks, 7u);
  EXPECT_EQ(limits.max_loaders, 7u);
  EXPECT_EQ(limits.max_loaders_per_database, 2u);
  EXPECT_EQ(limits.loader_idle_ms, 250u);
  EXPECT_EQ(limits.combo.max_object_bytes, defaults.combo.max_object_bytes);
  EXPECT_EQ(limits.loader_memory_bytes, defaults.loader_memory_bytes);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("TARNWICK_MAX_OBJECT_BYTES"), std::string::npos);
  EXPECT_NE(warnings[1].find("TARNWICK_LOADER_MEMORY_BYTES"), std::string::npos);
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

// AddComboLists sends every registration before any answer: a list the
// server refuses must still reach the caller as AddComboList's own error, the
// first in the lists' order, and the lists around it must be registered as
// separate calls would have registered them.
TEST_F(ServerTest, ListsAddedTogetherReportTheFirstRefusalInOrderAndRegisterTheRest) {
  ::setenv("TARNWICK_MAX_LIST_NAME_BYTES", "8", 1);  // "Countries" is too long, "Units u" is not
  ::setenv("TARNWICK_MAX_TEXT_BYTES", "300", 1);
  ServerProcess server(bus_.address(), bus_.dir() + "/server.err");
  ::unsetenv("TARNWICK_MAX_LIST_NAME_BYTES");
  ::unsetenv("TARNWICK_MAX_TEXT_BYTES");
  for (int i = 0; i < 200 && bus_.ServerPid() != server.pid(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(bus_.ServerPid(), server.pid());

  const std::string cs = bus_.ConnectionString();
  const client::internal::ListToAdd long_name{cs, "Countries", "name", "code", ""};
  const client::internal::ListToAdd long_text{cs, "Units x", "label", "id", std::string(400, 'x')};
  struct Case {
    const char* what;
    std::vector<client::internal::ListToAdd> middle;
    const char* first_error;  // what the thrown description says
  };
  const Case cases[] = {
      {"the long name first", {long_name, long_text}, "list's name is longer"},
      {"the long text first", {long_text, long_name}, "a text is longer"},
  };
  client::internal::Session session = Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto db = session.CreateObject();
    db->Init(0);
    std::vector<std::string> announced;
    db->OnDataSourceReady([&](const std::string& name) { announced.push_back(name); });
    std::vector<client::internal::ListToAdd> lists{{cs, "Units", "label", "id", ""}};
    lists.insert(lists.end(), c.middle.begin(), c.middle.end());
    lists.push_back({cs, "Units u", "label", "id", ""});

    // What AddComboList alone throws for the same list.
    const auto alone = ErrorOf([&] {
      const auto& l = c.middle.front();
      db->AddComboList(l.connectstring, l.tableorquery, l.columnvisible, l.columnItemData, l.wherepart);
    });
    ASSERT_TRUE(alone.has_value());
    const auto error = ErrorOf([&] { db->AddComboLists(lists); });
    ASSERT_TRUE(error.has_value()) << "a refused list must fail the batch";
    EXPECT_EQ(error->number(), hresult::kInvalidArg);
    EXPECT_NE(error->description().find(c.first_error), std::string::npos) << error->description();
    EXPECT_EQ(error->number(), alone->number());
    EXPECT_EQ(error->description(), alone->description());
    EXPECT_EQ(error->source(), alone->source());

    auto units = db->ComboList("Units");
    auto after = db->ComboList("Units u");
    ASSERT_TRUE(units) << "the list before the refusals is registered";
    ASSERT_TRUE(after) << "the list after the refusals is registered";
    EXPECT_EQ(units->RecordCount(), 2);
    EXPECT_EQ(after->RecordCount(), 2);
    EXPECT_EQ(db->ComboList("Countries"), nullptr);
    EXPECT_EQ(db->ComboList("Units x"), nullptr);
    EXPECT_EQ(announced, (std::vector<std::string>{"Units", "Units u"})) << "loaded and announced in order";
  }
}

}  // namespace
}  // namespace tarnwick::testing
