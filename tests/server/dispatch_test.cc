// Late binding: GetIDsOfNames and Invoke across the bus, with positional,
// named and omitted arguments, and the dispatch errors; the dispatch table
// held to the contract.
#include <set>
#include <utility>

#include "server/dispatch_table.h"
#include "tests/server/server_fixture.h"

namespace tarnwick::testing {
namespace {

using client::ComboDB;
using client::Arg;
namespace dispid = server::dispid;

// Each method of each interface a target serves has exactly one row, whose
// handler fits where it runs; no row answers a member its target does not
// serve. A member added to the contract without a row shows here.
TEST(DispatchTable, HasOneRowWithAHandlerForEveryMethodEachTargetServes) {
  using server::Route;
  using server::Runs;
  using server::Target;
  // What the contract says each target serves. The loops below walk it and look up every member in
  // the table, so a missing row shows as a failed lookup and a surplus one as a difference in the
  // final count.
  const std::pair<Target, std::span<const protocol::Interface* const>> targets[] = {
      {Target::kParent, protocol::kParentInterfaces},
      {Target::kFactory, protocol::kFactoryInterfaces},
      {Target::kObject, protocol::kObjectInterfaces},
  };
  // Rows are kept by address, not by content: the last check works only if FindRoute returns
  // pointers into the same storage that Routes() spans.
  std::set<const Route*> expected;
  for (const auto& [target, interfaces] : targets) {
    for (const protocol::Interface* interface : interfaces) {
      for (const protocol::Member* member : interface->members) {
        SCOPED_TRACE(std::string(interface->name) + "." + member->name);
        const Route* route = server::FindRoute(target, member);
        if (member->kind == protocol::Kind::kSignal) {
          EXPECT_EQ(route, nullptr) << "a signal is sent, never called";
          continue;
        }
        // Fatal, because the checks below read through route; the trace names the member that has
        // no row.
        ASSERT_NE(route, nullptr);
        EXPECT_EQ(route->interface, interface);
        // Each of these three equalities holds in both directions, so a row may set only the
        // handler pointer that its runs value names. A kObject row that also carried an apartment
        // handler would fail the second one.
        EXPECT_EQ(route->runs == Runs::kRouter, route->router != nullptr);
        EXPECT_EQ(route->runs == Runs::kApartment, route->apartment != nullptr);
        EXPECT_EQ(route->runs == Runs::kObject, route->object != nullptr);
        // A member runs on an object only where the path names one.
        EXPECT_EQ(route->runs == Runs::kObject, target == Target::kObject && route->object != nullptr);
        // Two members resolving to one row collapse into a single entry here, which the size check
        // below then notices.
        expected.insert(route);
      }
    }
  }
  const std::span<const Route> rows = server::Routes();
  EXPECT_EQ(rows.size(), expected.size()) << "a row for a member its target does not serve, or one twice";
  // The count only tells that rows are left over; this loop names the ones no lookup returned.
  for (const Route& r : rows) EXPECT_TRUE(expected.count(&r)) << r.member->name;
}

TEST_F(ServerTest, GetIDsOfNamesMatchesWithoutRegardToCase) {
  auto s = Connect();
  auto db = s.CreateObject();
  struct Case {
    std::vector<std::string> names;
    std::vector<std::int32_t> ids;
  };
  // The first name is the member, the others its parameters. The ids come back in the order asked,
  // and a parameter's id is its zero-based position: wherepart, asked for second, is 4 because it
  // is the fifth parameter of AddComboList.
  const Case cases[] = {
      {{"Init"}, {dispid::kInit}},
      {{"init", "PDMY"}, {dispid::kInit, 0}},
      {{"ADDCOMBOLIST", "wherepart", "ConnectString", "columnitemdata"}, {dispid::kAddComboList, 4, 0, 3}},
      {{"refresh", "tableorquery"}, {dispid::kRefresh, 0}},
      {{"ComboList"}, {dispid::kComboList}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names[0]);
    EXPECT_EQ(db->GetIDsOfNames(c.names), c.ids);
  }
}

TEST_F(ServerTest, InvokeReachesTheSameBehaviourAsTypedCalls) {
  auto s = Connect();
  auto db = s.CreateObject();
  const std::string cs = bus_.ConnectionString();
  EXPECT_FALSE(db->Invoke(dispid::kInit, ComboDB::kMethod, {std::int32_t{0}}).has_value());
  // Positional, all five.
  db->Invoke(dispid::kAddComboList, ComboDB::kMethod,
             {cs, std::string("Units"), std::string("label"), std::string("id"), std::string("id = 2")});
  // Named, in another order: columnItemData, tableorquery, connectstring, columnvisible.
  db->Invoke(dispid::kAddComboList, ComboDB::kMethod,
             {std::string("code"), std::string("Countries"), cs, std::string("name")}, {3, 1, 0, 2});
  // One positional, the rest named, wherepart omitted.
  db->Invoke(dispid::kAddComboList, ComboDB::kMethod,
             {cs, std::string("name"), std::string("code"), std::string("Countries AS c")}, {2, 3, 1});

  // Units also has the row "piece"; getting only "box" proves that the fifth positional argument
  // arrived as the where part.
  auto units = db->Invoke(dispid::kComboList, ComboDB::kPropertyGet, {std::string("Units")});
  ASSERT_TRUE(units.has_value());
  ASSERT_TRUE(*units);
  EXPECT_EQ(Column(**units, "label"), (std::vector<std::string>{"box"}));

  // Names belong to the last arguments. In the third call {2, 3, 1} covers the last three, so cs
  // stays positional at 0 and "Countries AS c" goes to 1. That text is also the key of the list,
  // hence two lists with the same rows.
  for (const char* name : {"Countries", "Countries AS c"}) {
    SCOPED_TRACE(name);
    // Both flags together are accepted for a property, although the method flag alone is refused,
    // as the error cases of the next test show.
    auto rs = db->Invoke(dispid::kComboList, ComboDB::kMethod | ComboDB::kPropertyGet, {std::string(name)});
    ASSERT_TRUE(rs.has_value() && *rs);
    EXPECT_EQ(Column(**rs, "name"), (std::vector<std::string>{"Germany", "France", "Italy"}));
  }
  // Named argument for the property's one parameter.
  auto named = db->Invoke(dispid::kComboList, ComboDB::kPropertyGet, {std::string("Units")}, {0});
  ASSERT_TRUE(named.has_value() && *named);

  // Refresh with its argument omitted marks every list; the next pass
  // announces both.
  std::vector<std::string> loaded;
  bool ready = false;
  // Attached only now, after the fetches above, so loaded records the pass that Refresh causes and
  // nothing earlier.
  db->OnDataSourceReady([&](const std::string& n) { loaded.push_back(n); });
  db->OnReady([&] { ready = true; });
  EXPECT_FALSE(db->Invoke(dispid::kRefresh, ComboDB::kMethod, {}).has_value());
  ASSERT_TRUE(s.RunUntil([&] { return ready; }, std::chrono::seconds(20)));
  EXPECT_EQ(loaded, (std::vector<std::string>{"Units", "Countries", "Countries AS c"}));

  auto none = db->Invoke(dispid::kComboList, ComboDB::kPropertyGet, {std::string("Nowhere")});
  // An unknown list is not an error: the outer optional says the property returned a value, and
  // that value is the null reference. A method such as Init leaves the optional itself empty.
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
}

TEST_F(ServerTest, DispatchErrorsCarryTheAutomationNumbers) {
  auto s = Connect();
  auto db = s.CreateObject();
  db->Init(0);
  // A valid value for any string parameter, so a case fails only through the shape of its call.
  const std::string x = "x";
  struct Case {
    const char* what;
    std::int32_t dispid;
    std::uint16_t flags;
    std::vector<Arg> args;
    std::vector<std::int32_t> named;
    // Unsigned because these values do not fit a signed 32-bit literal; the cast below turns
    // 0x80020003 into -2147352573, the form number() returns.
    std::uint32_t number;
  };
  // Order of checks matters where a case breaks two rules: one argument with names {0, 0} also
  // repeats a position, yet the wrong count is what gets reported. With four arguments and the
  // name {0}, the first three fill 0 to 2 and the fourth collides at 0.
  const Case cases[] = {
      {"unknown DISPID", 0x12345, 1, {}, {}, 0x80020003},
      {"method called as property", dispid::kRefresh, 2, {}, {}, 0x80020003},
      {"property called as method", dispid::kComboList, 1, {x}, {}, 0x80020003},
      {"property put", dispid::kComboList, 4, {x}, {}, 0x80020003},
      {"too many arguments", dispid::kRefresh, 1, {x, x}, {}, 0x8002000E},
      {"more names than arguments", dispid::kRefresh, 1, {x}, {0, 0}, 0x8002000E},
      {"required argument missing", dispid::kAddComboList, 1, {x, x, x}, {}, 0x8002000F},
      {"property without its argument", dispid::kComboList, 2, {}, {}, 0x8002000F},
      {"named position out of range", dispid::kRefresh, 1, {x}, {5}, 0x80020004},
      {"named position given twice", dispid::kAddComboList, 1, {x, x, x, x, x}, {0, 1, 2, 3, 0}, 0x80020004},
      {"named and positional collide", dispid::kAddComboList, 1, {x, x, x, x}, {0}, 0x80020004},
      {"list of strings for a string", dispid::kComboList, 2, {std::vector<std::string>{"a"}}, {}, 0x80020005},
      {"double for a string", dispid::kRefresh, 1, {1.5}, {}, 0x80020005},
      {"text for the integer", dispid::kInit, 1, {x}, {}, 0x80020005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto error = ErrorOf([&] { db->Invoke(c.dispid, c.flags, c.args, c.named); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->number(), static_cast<std::int32_t>(c.number));
    EXPECT_EQ(error->source(), server::kDispatchSource);
  }
  struct NameCase {
    std::vector<std::string> names;
  };
  // Parameter names are looked up within their member: wherepart exists, but on AddComboList, so
  // asking for it with Refresh fails like an unknown name. An empty list of names gets the same
  // number.
  for (const NameCase& c : {NameCase{{"Nothing"}}, NameCase{{"Init", "nothing"}}, NameCase{{"Refresh", "wherepart"}},
                            NameCase{{}}}) {
    auto error = ErrorOf([&] { db->GetIDsOfNames(c.names); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->number(), static_cast<std::int32_t>(0x80020006));
  }
}

}  // namespace
}  // namespace tarnwick::testing
