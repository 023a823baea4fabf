// ObjectDirectory: who owns which object, and whether a client holds any,
// as objects of several owners come and go in any order.
#include "server/object_directory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::server {
namespace {

TEST(ObjectDirectory, AnOwnerHoldsObjectsUntilItsLastOneIsRemoved) {
  int changes = 0;
  ObjectDirectory directory([&] { ++changes; });
  const std::string a1 = directory.Add(":1.1"), b1 = directory.Add("direct/1"), a2 = directory.Add(":1.1");
  EXPECT_NE(a1, a2);
  EXPECT_EQ(directory.OwnerOf(a2), ":1.1");
  EXPECT_EQ(directory.OwnerOf(b1), "direct/1");
  struct Step {
    const std::string* removed;
    bool a_owns, b_owns;
  };
  // Removing an unknown or already removed path changes nothing.
  const std::string unknown = "/Tarnwick/ADComboDB/999";
  const std::vector<Step> steps = {
      {&unknown, true, true}, {&a1, true, true}, {&a1, true, true}, {&b1, true, false}, {&a2, false, false}};
  for (const Step& step : steps) {
    directory.Remove(*step.removed);
    EXPECT_EQ(directory.Owns(":1.1"), step.a_owns) << "after removing " << *step.removed;
    EXPECT_EQ(directory.Owns("direct/1"), step.b_owns) << "after removing " << *step.removed;
    EXPECT_FALSE(directory.Owns("direct/2"));
  }
  EXPECT_TRUE(directory.empty());
  EXPECT_EQ(changes, 6) << "three additions and three removals that removed something";
  // An owner that comes back holds again.
  directory.Add("direct/1");
  EXPECT_TRUE(directory.Owns("direct/1"));
  EXPECT_EQ(directory.size(), 1u);
}

}  // namespace
}  // namespace tarnwick::server
