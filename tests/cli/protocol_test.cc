// The contract's tables against the XML made from them (read back with the
// tool's type-library reader, as clients read it), and the generic signature
// check the server applies to every call.
#include "platform/protocol/protocol.h"

#include <gtest/gtest.h>

#include "platform/protocol/interface_xml.h"
#include "tools/cli/type_library.h"

namespace tarnwick::protocol {
namespace {

TEST(ProtocolTest, TheXmlCarriesEveryMemberOfTheTablesWithItsArgumentsAndDispId) {
  // A round trip: the tables are written as XML and read back, so a member or argument lost on
  // either side shows up as a difference.
  const auto parsed = cli::ParseIntrospection(IntrospectionDocument(kDefinedInterfaces));
  // The size must match before the loop, which uses one index for both sequences.
  ASSERT_EQ(parsed.size(), kDefinedInterfaces.size());
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const Interface& want = *kDefinedInterfaces[i];
    const cli::TypeInterface& got = parsed[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.name, want.name);
    // at() throws when an annotation is absent, which fails the test. Extra annotations go
    // unnoticed here; the library version checked next is expected on each interface.
    for (const Annotation& a : want.annotations) EXPECT_EQ(got.annotations.at(std::string(a.name)), a.value);
    EXPECT_EQ(got.annotations.at("Tarnwick.Library.Version"), kLibraryVersion);
    ASSERT_EQ(got.members.size(), want.members.size());
    for (std::size_t m = 0; m < got.members.size(); ++m) {
      const Member& wm = *want.members[m];
      const cli::TypeMember& gm = got.members[m];
      SCOPED_TRACE(wm.name);
      EXPECT_EQ(gm.name, wm.name);
      // A dispid of 0 in the table means the member has none, and the XML must then carry no id at
      // all instead of a zero.
      EXPECT_EQ(gm.dispid.has_value(), wm.dispid != 0);
      if (gm.dispid) {
        EXPECT_EQ(static_cast<std::int32_t>(*gm.dispid), wm.dispid);
      }
      EXPECT_EQ(gm.property_get, wm.kind == Kind::kPropertyGet);
      ASSERT_EQ(gm.args.size(), wm.in.size() + wm.out.size());
      for (std::size_t a = 0; a < gm.args.size(); ++a) {
        // The XML lists the in arguments first and the out arguments after them. With two in and
        // one out, index 2 is past the in part and maps to wm.out[0].
        const bool in = a < wm.in.size();
        const Arg& wa = in ? wm.in[a] : wm.out[a - wm.in.size()];
        EXPECT_EQ(gm.args[a].name, wa.name);
        EXPECT_EQ(gm.args[a].type, wa.type);
        EXPECT_EQ(gm.args[a].direction, in ? "in" : "out");
        EXPECT_EQ(gm.args[a].optional, wa.optional);
      }
    }
  }
}

TEST(ProtocolTest, ACallMayLeaveOutOnlyTrailingOptionalArguments) {
  struct Case {
    const Member* member;
    const char* signature;
    bool accepted;
    std::size_t given;
  };
  // The count is of complete D-Bus types, not letters: "iqavai" is i, q, av and ai, hence 4.
  // AddComboList takes five strings of which the last may be missing, so "ssss" passes and "sss"
  // does not. Too many arguments or a wrong type are refused even where all are optional, as "i"
  // for Refresh shows.
  const Case cases[] = {
      {&kInit, "i", true, 1},           {&kInit, "", false, 0},          {&kInit, "s", false, 0},
      {&kInit, "ii", false, 0},         {&kAddComboList, "sssss", true, 5}, {&kAddComboList, "ssss", true, 4},
      {&kAddComboList, "sss", false, 0}, {&kAddComboList, "ssssss", false, 0}, {&kRefresh, "", true, 0},
      {&kRefresh, "s", true, 1},        {&kRefresh, "i", false, 0},      {&kInvoke, "iqavai", true, 4},
      {&kInvoke, "iqav", false, 0},     {&kRelease, "", true, 0},        {&kRelease, "s", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member->name) + "(" + c.signature + ")");
    EXPECT_EQ(AcceptsSignature(*c.member, c.signature), c.accepted);
    // For a refused signature there is no count to check, and the 0 in those rows is not read.
    if (c.accepted) {
      EXPECT_EQ(ArgumentsIn(*c.member, c.signature), c.given);
    }
  }
}

TEST(ProtocolTest, MembersAreFoundOnlyOnTheInterfacesServedAtAPath) {
  // Find returns the table's own entry, so addresses are compared and not contents.
  EXPECT_EQ(Find(kObjectInterfaces, kComboInterface, "Init"), &kInit);
  EXPECT_EQ(Find(kObjectInterfaces, kUnknownInterface, "Release"), &kRelease);
  EXPECT_EQ(Find(kObjectInterfaces, kIntrospectableInterface, "Introspect"), &kIntrospect);
  EXPECT_EQ(Find(kObjectInterfaces, kFactoryInterface, "CreateInstance"), nullptr);
  EXPECT_EQ(Find(kObjectInterfaces, kComboInterface, "init"), nullptr);  // names are exact on the bus
  // Init exists at this path but belongs to another interface, so the interface given must match
  // as well as the name.
  EXPECT_EQ(Find(kObjectInterfaces, kDispatchInterface, "Init"), nullptr);
  EXPECT_EQ(Find(kFactoryInterfaces, kFactoryInterface, "CreateInstance"), &kCreateInstance);
  EXPECT_EQ(Find(kFactoryInterfaces, kEventsInterface, "Ready"), nullptr);
}

}  // namespace
}  // namespace tarnwick::protocol
