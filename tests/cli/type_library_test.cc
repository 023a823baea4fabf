/*
 * Checks how D-Bus introspection XML becomes a list of interfaces, how that list is printed as
 * text, and how the folder of XML files is found and read. Two XML constants feed the tests, both
 * as strings given straight to the parser and as files written to a temporary folder. The parsing
 * tests fix what is refused with an exception and what is merely dropped. The folder test passes
 * its own environment lookup, so the search depends on a map in the test and not on the process's
 * variables.
 */
#include "tools/cli/type_library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace tarnwick::cli {
namespace {

// The raw string needs the xml delimiter: the type a(htt) is followed by a quote, and that pair
// would end a plain R"( literal early.
constexpr const char* kCombo = R"xml(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="Tarnwick._ADComboDB">
    <annotation name="Tarnwick.Guid" value="{9842894C-FA49-42C5-9843-14613A4FA0DF}"/>
    <annotation name="Tarnwick.Kind" value="dual"/>
    <annotation name="Tarnwick.Library.Name" value="Tarnwick"/>
    <annotation name="Tarnwick.Library.Version" value="2.0"/>
    <method name="Refresh">
      <annotation name="Tarnwick.DispId" value="0x60030005"/>
      <arg name="tableorquery" type="s" direction="in">
        <annotation name="Tarnwick.Optional" value="true"/>
      </arg>
    </method>
    <method name="ComboList">
      <annotation name="Tarnwick.DispId" value="0x68030000"/>
      <annotation name="Tarnwick.PropertyGet" value="true"/>
      <arg name="tableorquery" type="s" direction="in"/>
      <arg name="recordset" type="a(htt)" direction="out"/>
    </method>
  </interface>
</node>
)xml";

// Has no Guid, Kind or Library annotations and uses decimal DispIds, so it covers the bare form of
// an interface next to the fully annotated one above.
constexpr const char* kEvents = R"(<node><interface name="Tarnwick.__ADComboDB">
  <method name="DataSourceReady"><annotation name="Tarnwick.DispId" value="1"/>
    <arg name="name" type="s" direction="in"/></method>
  <method name="Ready"><annotation name="Tarnwick.DispId" value="2"/></method>
</interface></node>)";

TEST(TypeLibraryTest, ReadsMembersDispIdsAndOptionalArguments) {
  const auto interfaces = ParseIntrospection(kCombo);
  ASSERT_EQ(interfaces.size(), 1u);
  const TypeInterface& i = interfaces[0];
  EXPECT_EQ(i.name, "Tarnwick._ADComboDB");
  EXPECT_EQ(i.annotations.at("Tarnwick.Kind"), "dual");
  ASSERT_EQ(i.members.size(), 2u);
  // The annotation is hexadecimal text; the 0x prefix must be honoured to reach this number.
  EXPECT_EQ(i.members[0].dispid, 0x60030005u);
  EXPECT_TRUE(i.members[0].args[0].optional);
  EXPECT_EQ(i.members[1].dispid, 0x68030000u);
  EXPECT_TRUE(i.members[1].property_get);
  // Input and output arguments share one list in document order, so the result of ComboList is
  // args[1], after its input.
  EXPECT_EQ(i.members[1].args[1].direction, "out");
}

// The library line comes from the annotations of kCombo alone. Large DispIds print as hexadecimal
// and small ones as decimal, padded to the same column: "1" takes as much room as "0x60030005".
// Optional arguments stand in brackets, and an output argument moves behind the arrow.
TEST(TypeLibraryTest, DescribesInterfacesWithDispIds) {
  auto all = ParseIntrospection(kCombo);
  for (auto& i : ParseIntrospection(kEvents)) all.push_back(i);
  EXPECT_EQ(DescribeTypeLibrary(all),
            "library Tarnwick 2.0 \n\n"
            "interface Tarnwick._ADComboDB {9842894C-FA49-42C5-9843-14613A4FA0DF} (dual)\n"
            "  0x60030005  Refresh([s tableorquery])\n"
            "  0x68030000  ComboList(s tableorquery) -> a(htt) recordset  [property get]\n"
            "\n"
            "interface Tarnwick.__ADComboDB\n"
            "  1           DataSourceReady(s name)\n"
            "  2           Ready()\n"
            "\n");
}

TEST(TypeLibraryTest, RefusesMalformedXmlAndIgnoresStrayElements) {
  // Well formed up to where it stops: the elements left open are enough to refuse the whole text.
  EXPECT_THROW(ParseIntrospection("<node><interface name=\"x\">"), std::runtime_error);
  EXPECT_THROW(ParseIntrospection("not xml"), std::runtime_error);
  // An external entity is not loaded: its reference is skipped.
  const auto external = ParseIntrospection(
      "<!DOCTYPE node [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
      "<node><interface name=\"I\"><method name=\"M\">&e;</method></interface></node>");
  ASSERT_EQ(external.size(), 1u);
  ASSERT_EQ(external[0].members.size(), 1u);
  EXPECT_TRUE(external[0].members[0].args.empty());
  // Inside an attribute value XML forbids a reference to an external entity, so here the same
  // declaration fails the parse instead of being skipped.
  EXPECT_THROW(ParseIntrospection("<!DOCTYPE node [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
                                  "<node><interface name=\"&e;\"/></node>"),
               std::runtime_error);
  // A method outside an interface and an argument outside a method are dropped without an error.
  // An unreadable DispId costs only the number: method M is kept, with dispid empty.
  const auto stray = ParseIntrospection(
      "<node><method name=\"Loose\"/><interface name=\"I\"><arg name=\"a\"/>"
      "<method name=\"M\"><annotation name=\"Tarnwick.DispId\" value=\"zz\"/></method></interface></node>");
  ASSERT_EQ(stray.size(), 1u);
  ASSERT_EQ(stray[0].members.size(), 1u);
  EXPECT_FALSE(stray[0].members[0].dispid.has_value());
}

TEST(TypeLibraryTest, FindsTheFirstFolderHoldingTheLibrary) {
  const std::filesystem::path root = std::filesystem::path(::testing::TempDir()) / "typelib_find";
  // A failed ASSERT below returns before the final clean-up, so files of an earlier run may still
  // be here.
  std::filesystem::remove_all(root);
  const auto lib = root / "system" / "dbus-1" / "interfaces";
  std::filesystem::create_directories(lib);
  std::filesystem::create_directories(root / "home" / "dbus-1" / "interfaces");  // empty: skipped
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // folder is read.
  std::ofstream(lib / "Tarnwick._ADComboDB.xml") << kCombo;
  std::ofstream(lib / "Tarnwick.__ADComboDB.xml") << kEvents;
  // The file name matches but the interface name does not, so it must be missing from the two
  // interfaces read below.
  std::ofstream(lib / "Tarnwick.Extra.xml") << "<node><interface name=\"org.example.NotOurs\"/></node>";
  std::ofstream(lib / "Other.xml") << "<node/>";  // not ours: not read
  const std::string home = (root / "home").string();
  const std::string dirs = "relative/ignored:" + (root / "system").string();
  std::map<std::string, std::string> env{{"XDG_DATA_HOME", home}, {"XDG_DATA_DIRS", dirs}};
  // Holds env by reference, so the change made to the map further down is seen by the second
  // search.
  const auto getenv = [&](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  ASSERT_EQ(FindTypeLibrary(getenv), lib);
  const auto read = ReadTypeLibrary(lib);
  ASSERT_EQ(read.size(), 2u);
  // Directory iteration has no guaranteed order, so this needs ReadTypeLibrary to return a fixed
  // one. Sorting file names by bytes would agree, as 'A' comes before '_'.
  EXPECT_EQ(read[0].name, "Tarnwick._ADComboDB");
  // Now the home folder holds no library and the system folder does not exist: the search must end
  // in nullopt, not in a filesystem exception.
  env["XDG_DATA_DIRS"] = (root / "nowhere").string();
  EXPECT_EQ(FindTypeLibrary(getenv), std::nullopt);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tarnwick::cli
