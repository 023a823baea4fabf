// The aligned table of `tarnwick get`: columns line up by the columns a
// terminal gives each character, not by bytes or code points.
#include "tools/table_format.h"

#include <clocale>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/records/record_block_builder.h"

namespace tarnwick {
namespace {

// Sets LC_CTYPE for one test and puts the previous one back.
class CtypeLocale {
 public:
  explicit CtypeLocale(const char* name) : saved_(std::setlocale(LC_CTYPE, nullptr)) {
    ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
  }
  ~CtypeLocale() { std::setlocale(LC_CTYPE, saved_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_ = false;
};

std::shared_ptr<const RecordBlock> Names(const std::vector<std::string>& names) {
  RecordBlockBuilder b;
  b.AddColumn("Name", DataType::kVarWChar, 40, true);
  b.AddColumn("ID", DataType::kInteger, 0, false);
  std::int64_t id = 0;
  for (const std::string& n : names) {
    b.AppendBytes(0, n);
    b.AppendInt64(1, ++id);
    b.EndRow();
  }
  return b.Finish();
}

// The POSIX locale of a fresh container cannot measure UTF-8; the command
// measures in C.UTF-8 then, so a wide character still takes two columns.
TEST(TableFormatTest, MeasuresInUtf8WhereTheUsersLocaleIsNot) {
  struct Case {
    const char* lc_all;
    bool user_kept;
  };
  for (const Case c : {Case{"C", false}, Case{"POSIX", false}, Case{"C.UTF-8", true}}) {
    SCOPED_TRACE(c.lc_all);
    const CtypeLocale saved("C");
    const char* before = std::getenv("LC_ALL");
    const std::string old = before ? before : "";
    ::setenv("LC_ALL", c.lc_all, 1);
    const std::string chosen = UseUtf8Widths();
    if (before) ::setenv("LC_ALL", old.c_str(), 1);
    else ::unsetenv("LC_ALL");
    EXPECT_EQ(chosen == c.lc_all, c.user_kept) << chosen;
    EXPECT_EQ(FormatTable(Names({"\xe6\xbc\xa2\xe5\xad\x97", "Bolt"})),
              "Name  ID\n"
              "----  --\n"
              "\xe6\xbc\xa2\xe5\xad\x97   1\n"  // four columns, as wide as "Name"
              "Bolt   2\n"
              "(2 rows)\n");
  }
}

TEST(TableFormatTest, AlignsByDisplayWidthInAUtf8Locale) {
  const CtypeLocale utf8("C.UTF-8");
  ASSERT_TRUE(utf8.ok()) << "no C.UTF-8 locale";
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::string table;
  };
  const Case cases[] = {
      // 漢字 takes four columns: "ab" after it ends at column six.
      {"wide characters",
       {"\xe6\xbc\xa2\xe5\xad\x97" "ab", "Bolt"},
       "Name    ID\n"
       "------  --\n"
       "\xe6\xbc\xa2\xe5\xad\x97" "ab   1\n"
       "Bolt     2\n"
       "(2 rows)\n"},
      // e + U+0301 is one column although two code points.
      {"combining marks",
       {"Cafe\xcc\x81", "Caf", "Nuts"},
       "Name  ID\n"
       "----  --\n"
       "Cafe\xcc\x81   1\n"
       "Caf    2\n"
       "Nuts   3\n"
       "(3 rows)\n"},
      // An escape sequence would move the cursor and bad bytes show as
      // something of their own: both become U+FFFD, one column each.
      {"control characters and invalid UTF-8",
       {"\x1b[1mX", "a\xff" "b", "tab\there"},
       "Name      ID\n"
       "--------  --\n"
       "\xef\xbf\xbd[1mX      1\n"
       "a\xef\xbf\xbd" "b        2\n"
       "tab here   3\n"
       "(3 rows)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatTable(Names(c.names)), c.table) << c.what;
}

TEST(TableFormatTest, FallsBackToOneColumnPerCharacterWhereTheLocaleCannotTell) {
  const CtypeLocale plain("C");
  ASSERT_TRUE(plain.ok());
  // In the C locale wcwidth knows no character past ASCII: each counts as
  // one, and the table is still whole (no negative padding, no lost rows).
  EXPECT_EQ(FormatTable(Names({"\xe6\xbc\xa2\xe5\xad\x97", "abc"})),
            "Name  ID\n"
            "----  --\n"
            "\xe6\xbc\xa2\xe5\xad\x97     1\n"
            "abc    2\n"
            "(2 rows)\n");
}

}  // namespace
}  // namespace tarnwick
