// The refill the toolkit models share: Diff gives a shortest set of blocks
// (rows that stay are never in one) that turns the old rows into the new,
// and ListContent applies them while keeping the selection on the same
// item data. No server: plain rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client/follow/list_content.h"
#include "client/follow/list_diff.h"

namespace tarnwick::testing::gui {
namespace {

using client::FieldValue;
using client::follow::Diff;
using client::follow::ItemData;
using client::follow::ListContent;
using client::follow::ListItem;
using client::follow::Splice;

// With no text given, the row is named after its id, 5 becoming "Item 5", so equal ids make equal
// rows. An empty text therefore can't be asked for here.
ListItem Row(std::int64_t id, std::string text = {}) {
  ItemData d;
  d.kind = FieldValue::Kind::kInt64;
  d.integer = id;
  return {text.empty() ? "Item " + std::to_string(id) : text, d};
}

std::vector<ListItem> Rows(std::vector<std::int64_t> ids) {
  std::vector<ListItem> rows;
  for (std::int64_t id : ids) rows.push_back(Row(id));
  return rows;
}

// Replays a script front to back. Each position counts in the rows as the earlier splices left
// them, not in the old list.
std::vector<ListItem> Apply(std::vector<ListItem> rows, const std::vector<ListItem>& after,
                            const std::vector<Splice>& splices) {
  for (const Splice& s : splices) {
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(s.position),
               rows.begin() + static_cast<std::ptrdiff_t>(s.position + s.removed));
    // The same position indexes both lists, which holds only because everything before it already
    // equals the new rows. From 1,2,3,4 to 1,3,4,9: {1,1,0} leaves 1,3,4, then {3,0,1} inserts
    // after[3], the 9.
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(s.position),
                after.begin() + static_cast<std::ptrdiff_t>(s.position),
                after.begin() + static_cast<std::ptrdiff_t>(s.position + s.added));
  }
  return rows;
}

// The length of the longest common subsequence: what a shortest script keeps.
std::size_t Kept(const std::vector<ListItem>& a, const std::vector<ListItem>& b) {
  // t[i][j] covers the first i rows of a and the first j of b. Row 0 and column 0 stand for an
  // empty prefix and stay 0, so the loops start at 1.
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j)
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  return t[a.size()][b.size()];
}

struct DiffCase {
  const char* name;
  std::vector<std::int64_t> before, after;
  // Position, removed, added. When 2 and 5 go from 1 to 6, the second splice is at 3 and not 4, as
  // the first has already shifted 5 down by one.
  std::vector<Splice> splices;
};

TEST(ListDiff, GivesTheBlocksOfEachKindOfChange) {
  const std::vector<DiffCase> cases = {
      {"unchanged", {1, 2, 3}, {1, 2, 3}, {}},
      {"a row in the middle goes", {1, 2, 3, 4, 5}, {1, 2, 4, 5}, {{2, 1, 0}}},
      {"a row comes first", {2, 3}, {1, 2, 3}, {{0, 0, 1}}},
      {"a row comes last", {1, 2}, {1, 2, 3}, {{2, 0, 1}}},
      {"rows go apart from each other", {1, 2, 3, 4, 5, 6}, {1, 3, 4, 6}, {{1, 1, 0}, {3, 1, 0}}},
      {"one row goes, another comes later", {1, 2, 3, 4}, {1, 3, 4, 9}, {{1, 1, 0}, {3, 0, 1}}},
      {"everything goes", {1, 2}, {}, {{0, 2, 0}}},
      {"everything comes", {}, {1, 2}, {{0, 0, 2}}},
  };
  for (const DiffCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Rows(c.before), after = Rows(c.after);
    const std::vector<Splice> got = Diff(before, after);
    EXPECT_EQ(got, c.splices);
    EXPECT_EQ(Apply(before, after, got), after);
  }
}

// Rows are compared by text as well as item data, so a new text alone makes a different row.
// Removal and insertion at one place form a single splice.
TEST(ListDiff, ARenamedRowIsReplacedInPlace) {
  const std::vector<ListItem> before = {Row(1), Row(2), Row(3)};
  const std::vector<ListItem> after = {Row(1), Row(2, "Renamed"), Row(3)};
  EXPECT_EQ(Diff(before, after), (std::vector<Splice>{{1, 1, 1}}));
}

TEST(ListDiff, RandomChangesGetAShortestScript) {
  // A fixed seed repeats the same 200 rounds on every run, so a round number in a failure can be
  // reproduced.
  std::mt19937 random(20270103);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::int64_t> a, b;
    for (int i = 0; i < 30; ++i) {
      if (random() % 4) a.push_back(i);
      // Half of the multiples of 3 are shifted by 100 (6 becomes 106), which puts replaced rows
      // among the dropped ones. Ids stay below 30 otherwise, so none occurs twice.
      if (random() % 4) b.push_back(i % 3 == 0 ? i + 100 * static_cast<int>(random() % 2) : i);
    }
    const auto before = Rows(a), after = Rows(b);
    const std::vector<Splice> got = Diff(before, after);
    ASSERT_EQ(Apply(before, after, got), after) << "round " << round;
    std::size_t edits = 0;
    for (const Splice& s : got) edits += s.removed + s.added;
    // Every row not kept costs one edit on its own side. For 1,2,3,4 to 1,3,4,9 three are kept: 4
    // + 4 - 2 * 3 = 2 edits.
    ASSERT_EQ(edits, before.size() + after.size() - 2 * Kept(before, after)) << "round " << round;
  }
}

TEST(ListDiff, TooManyEditsMakeOneBlockBetweenTheCommonEnds) {
  const std::vector<ListItem> before = Rows({0, 1, 2, 3, 4, 5, 9});
  const std::vector<ListItem> after = Rows({0, 5, 4, 3, 2, 1, 9});
  // A shortest script keeps 0, 9 and one row of the reversed middle, 14 - 6 = 8 edits, well over
  // the limit of 2. The five middle rows are then replaced as one block.
  EXPECT_EQ(Diff(before, after, 2), (std::vector<Splice>{{1, 5, 5}}));
  EXPECT_EQ(Apply(before, after, Diff(before, after, 2)), after);
}

TEST(ListContent, TheSelectionFollowsItsItemDataThroughARefill) {
  ListContent content;
  content.Replace(Rows({1001, 1002, 1003, 1004, 1005, 1006}), nullptr, nullptr);
  content.Select(4);  // 1005
  std::vector<std::string> calls;
  const auto note = [&](const char* when) {
    return [&calls, when, &content](const Splice& s) {
      // The size is read while the callback runs, so it shows whether the rows have changed yet:
      // n6 before the removal, n5 after it.
      calls.push_back(std::string(when) + " " + std::to_string(s.position) + " -" + std::to_string(s.removed) + " +" +
                      std::to_string(s.added) + " n" + std::to_string(content.size()));
    };
  };
  // An earlier row goes and a later one comes.
  ListContent::Outcome out = content.Replace(Rows({1001, 1003, 1004, 1005, 1006, 1007}), note("before"), note("after"));
  // 1002 went from above the selection, taking 1005 from row 4 to row 3; 1007 comes below it and
  // shifts nothing.
  EXPECT_EQ(out.selected, std::optional<std::size_t>(3));
  EXPECT_TRUE(out.moved);
  EXPECT_FALSE(out.lost);
  EXPECT_EQ(content.selected_item_data()->integer, 1005);
  // Each block is told before and after it changes the rows, a removal and
  // an insertion each on its own.
  EXPECT_EQ(calls, (std::vector<std::string>{"before 1 -1 +0 n6", "after 1 -1 +0 n5", "before 5 -0 +1 n5",
                                             "after 5 -0 +1 n6"}));

  // Unchanged: nothing moves.
  out = content.Replace(Rows({1001, 1003, 1004, 1005, 1006, 1007}), nullptr, nullptr);
  EXPECT_EQ(out.selected, std::optional<std::size_t>(3));
  EXPECT_FALSE(out.moved);

  // The selected item is renamed: the same item data, so still selected.
  std::vector<ListItem> renamed = Rows({1001, 1003, 1004, 1005, 1006, 1007});
  // A renamed row is removed and inserted by the diff, so the selection can't rest on the row
  // surviving; it has to be found again by item data.
  renamed[3].text = "Falcon Trading Ltd";
  out = content.Replace(renamed, nullptr, nullptr);
  EXPECT_EQ(out.selected, std::optional<std::size_t>(3));
  EXPECT_FALSE(out.lost);

  // It goes: nothing is selected and the outcome names it.
  out = content.Replace(Rows({1001, 1003, 1004, 1006, 1007}), nullptr, nullptr);
  EXPECT_EQ(out.selected, std::nullopt);
  ASSERT_TRUE(out.lost);
  EXPECT_EQ(out.lost->integer, 1005);
  EXPECT_EQ(content.selected_item_data(), nullptr);
}

TEST(ListContent, OfTwoRowsWithTheSameItemDataTheSelectedOneStays) {
  ListContent content;
  std::vector<ListItem> rows = {Row(1, "a"), Row(7, "first"), Row(2, "b"), Row(7, "second")};
  content.Replace(rows, nullptr, nullptr);
  content.Select(3);
  // "second" moves from row 3 to row 2, while "first", with the same item data 7, is now at row 0.
  // A search by item data alone could settle on the wrong one.
  rows.erase(rows.begin());
  const ListContent::Outcome out = content.Replace(rows, nullptr, nullptr);
  EXPECT_EQ(out.selected, std::optional<std::size_t>(2));
  EXPECT_EQ(content.items()[2].text, "second");
}

TEST(ListContent, ASelectionPastTheEndIsNone) {
  ListContent content;
  content.Replace(Rows({1, 2}), nullptr, nullptr);
  // Two rows make 0 and 1 the valid choices; 2 is the first one past the end.
  content.Select(2);
  EXPECT_EQ(content.selected(), std::nullopt);
  const ListContent::Outcome out = content.Replace(Rows({1}), nullptr, nullptr);
  // Nothing was selected, so the row that goes in this refill isn't reported as a lost selection.
  EXPECT_FALSE(out.lost);
}

}  // namespace
}  // namespace tarnwick::testing::gui
