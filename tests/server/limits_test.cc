// The server's limits: read from the environment (one table of variables),
// and enforced by a real server started with a small row limit.
#include <stdlib.h>
#include <sys/socket.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error_numbers.h"
#include "platform/bus/handles.h"
#include "server/call_budget.h"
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
      {"TARNWICK_MAX_CALL_BYTES", "1000"},     {"TARNWICK_MAX_QUEUED_CALL_BYTES", "2000"},
      {"TARNWICK_MAX_QUEUED_CALLS", "30"},     {"TARNWICK_MAX_UNSENT_ANSWERS", "40"},
      {"TARNWICK_MAX_PARTIAL_BYTES", "5000"},  {"TARNWICK_PARTIAL_MESSAGE_IDLE_MS", "60"},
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
  EXPECT_EQ(limits.max_call_bytes, 1000u);
  EXPECT_EQ(limits.queued.bytes, 2000u);
  EXPECT_EQ(limits.queued.calls, 30u);
  EXPECT_EQ(limits.max_unsent_answers, 40u);
  EXPECT_EQ(limits.max_partial_bytes, 5000u);
  EXPECT_EQ(limits.partial_idle_ms, 60u);
  EXPECT_EQ(limits.combo.max_object_bytes, defaults.combo.max_object_bytes);
  EXPECT_EQ(limits.loader_memory_bytes, defaults.loader_memory_bytes);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("TARNWICK_MAX_OBJECT_BYTES"), std::string::npos);
  EXPECT_NE(warnings[1].find("TARNWICK_LOADER_MEMORY_BYTES"), std::string::npos);
}

// What the router counts of a call before it copies it: its texts and values,
// however they nest, and no further than the limit it measures against.
TEST(CallBudget, BodyBytesCountsTextsAndValuesAndStopsPastTheLimit) {
  // A bus started on one end of a socket pair, for making messages only.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const bus::UniqueFd other(pair[1]);
  sd_bus* raw = nullptr;
  ASSERT_GE(sd_bus_new(&raw), 0);
  std::unique_ptr<sd_bus, decltype(&sd_bus_close_unref)> bus(raw, &sd_bus_close_unref);
  ASSERT_GE(sd_bus_set_fd(raw, pair[0], pair[0]), 0);
  ASSERT_GE(sd_bus_start(raw), 0);
  const std::string big(100'000, 'x');
  const std::vector<std::uint8_t> bytes(5000, 1);
  struct Case {
    const char* what;
    std::function<void(sd_bus_message*)> fill;
    std::uint64_t at_most;
    std::uint64_t expected;  // exact, or (when past the limit) at most this much read
    bool past = false;
  };
  const std::vector<Case> cases = {
      {"nothing", [](sd_bus_message*) {}, 1000, 0},
      {"two texts", [](sd_bus_message* m) { sd_bus_message_append(m, "ss", "abc", ""); }, 1000, 4 + 1},
      {"fixed values", [](sd_bus_message* m) { sd_bus_message_append(m, "iqtd", 1, 2, 3ull, 4.0); }, 1000, 4 + 2 + 8 + 8},
      {"texts in variants in an array",
       [](sd_bus_message* m) { sd_bus_message_append(m, "av", 2, "s", "hello", "i", 7); }, 1000, 6 + 4},
      {"an array of bytes, at once",
       [&](sd_bus_message* m) { sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size()); }, 10'000, 5000},
      {"an array of structs",
       [](sd_bus_message* m) { sd_bus_message_append(m, "a(si)", 2, "ab", 1, "c", 2); }, 1000, 3 + 4 + 2 + 4},
      {"a text past the limit", [&](sd_bus_message* m) { sd_bus_message_append(m, "s", big.c_str()); }, 1000, 1002, true},
      {"texts past the limit together",
       [&](sd_bus_message* m) { sd_bus_message_append(m, "sss", big.c_str(), big.c_str(), big.c_str()); }, 150'000,
       150'002, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sd_bus_message* m = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(bus.get(), &m, "a.b", "/", "a.b", "M"), 0);
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> call(m, &sd_bus_message_unref);
    c.fill(m);
    ASSERT_GE(sd_bus_message_seal(m, 1, 0), 0);
    const std::uint64_t n = server::BodyBytes(m, c.at_most);
    if (c.past) {
      EXPECT_GT(n, c.at_most);
      EXPECT_LE(n, c.expected);
    } else {
      EXPECT_EQ(n, c.expected);
    }
    // Left rewound: the first value reads again.
    char type = 0;
    if (c.expected > 0) {
      EXPECT_GT(sd_bus_message_peek_type(m, &type, nullptr), 0);
    }
  }
}

TEST(CallBudget, RefusesWhatPassesEitherBoundAndTakesNothingThen) {
  server::CallBudget budget({.bytes = 100, .calls = 3});
  budget.Take(60);
  // Bytes: 60 + 41 > 100, refused; the count is unchanged.
  try {
    budget.Take(41);
    ADD_FAILURE() << "a call past the bytes was taken";
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.number(), hresult::kQuotaExceeded);
    EXPECT_NE(e.description().find("TARNWICK_MAX_QUEUED_CALL_BYTES"), std::string::npos) << e.description();
  }
  EXPECT_EQ(budget.bytes(), 60u);
  EXPECT_EQ(budget.calls(), 1u);
  budget.Take(40);  // exactly to the bound
  budget.Take(0);
  try {
    budget.Take(0);
    ADD_FAILURE() << "a fourth call was taken";
  } catch (const AutomationError& e) {
    EXPECT_NE(e.description().find("TARNWICK_MAX_QUEUED_CALLS"), std::string::npos) << e.description();
  }
  budget.Give(60);
  EXPECT_EQ(budget.bytes(), 40u);
  EXPECT_EQ(budget.calls(), 2u);
  budget.Take(60);  // room again
  EXPECT_EQ(budget.bytes(), 100u);
}

TEST_F(ServerTest, AListPastTheServersRowLimitFailsNamingTheLimit) {
  ::setenv("TARNWICK_MAX_LIST_ROWS", "2", 1);
  ServerProcess server(bus_.address(), bus_.dir() + "/server.err");
  ::unsetenv("TARNWICK_MAX_LIST_ROWS");
  for (int i = 0; i < 200 && bus_.ServerPid() != server.pid(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(bus_.ServerPid(), server.pid());

  client::Session session = Connect();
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
  const client::ListToAdd long_name{cs, "Countries", "name", "code", ""};
  const client::ListToAdd long_text{cs, "Units x", "label", "id", std::string(400, 'x')};
  struct Case {
    const char* what;
    std::vector<client::ListToAdd> middle;
    const char* first_error;  // what the thrown description says
  };
  const Case cases[] = {
      {"the long name first", {long_name, long_text}, "list's name is longer"},
      {"the long text first", {long_text, long_name}, "a text is longer"},
  };
  client::Session session = Connect();
  // Holds this server up between the cases: it ends with its last object,
  // and the next object would then be served by a new server, started by
  // the bus without these limits.
  const auto keeper = session.CreateObject();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto db = session.CreateObject();
    db->Init(0);
    std::vector<std::string> announced;
    db->OnDataSourceReady([&](const std::string& name) { announced.push_back(name); });
    std::vector<client::ListToAdd> lists{{cs, "Units", "label", "id", ""}};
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
