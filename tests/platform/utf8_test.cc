// ValidUtf8: well-formed text passes unchanged (and IsValidUtf8 says so); each byte of an ill-formed
// sequence, and each noncharacter the bus refuses, becomes U+FFFD, so the result is always fit for a
// bus string. Utf8Shortened bounds a text without splitting a character; the ASCII case and calendar
// helpers beside it are checked here too.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/ascii_case.h"
#include "platform/base/civil_date.h"
#include "platform/base/utf8.h"

namespace tarnwick {
namespace {

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

TEST(ValidUtf8, KeepsWellFormedTextAndReplacesEveryIllFormedByte) {
  struct Case {
    const char* label;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"ascii", "near \"KEY\": syntax error", "near \"KEY\": syntax error"},
      {"two three four bytes", "\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"highest character", "\xF4\x8F\xBF\xBD", "\xF4\x8F\xBF\xBD"},
      {"beside the noncharacters", "\xEF\xB7\x8F \xEF\xB7\xB0 \xEF\xBF\xBD", "\xEF\xB7\x8F \xEF\xB7\xB0 \xEF\xBF\xBD"},
      {"noncharacters U+FDD0 U+FDEF", "a\xEF\xB7\x90\xEF\xB7\xAFz", "a" + kR + kR + "z"},
      {"noncharacters U+FFFE U+FFFF", "\xEF\xBF\xBE\xEF\xBF\xBF", kR + kR},
      {"noncharacters U+1FFFE U+10FFFF", "\xF0\x9F\xBF\xBE \xF4\x8F\xBF\xBF", kR + " " + kR},
      {"the damaged schema's byte", "near \"KEY\xB6\": syntax error", "near \"KEY" + kR + "\": syntax error"},
      {"stray continuation", "a\x80z", "a" + kR + "z"},
      {"truncated at the end", "a\xE2\x82", "a" + kR + kR},
      {"truncated before ascii", "\xE2\x82z", kR + kR + "z"},
      {"overlong slash", "\xC0\xAF", kR + kR},
      {"overlong three bytes", "\xE0\x80\xAF", kR + kR + kR},
      {"surrogate", "\xED\xA0\x80", kR + kR + kR},
      {"past U+10FFFF", "\xF4\x90\x80\x80", kR + kR + kR + kR},
      {"F5 and up", "\xF5\xFF", kR + kR},
      {"nul", std::string("a\0b", 3), "a" + kR + "b"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ValidUtf8(c.in), c.want);
    // The test agrees with the repair: valid exactly when nothing changes.
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.want);
  }
}

TEST(Utf8Shortened, CutsOnACharacterBoundaryAndMarksTheCut) {
  struct Case {
    const char* label;
    std::string in;
    std::size_t max;
    std::string want;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const Case cases[] = {
      {"fits", "abc", 3, "abc"},
      {"empty", "", 0, ""},
      {"ascii cut", "abcdef", 4, "abcd..."},
      {"cut after a whole character", "ab" + euro + "z", 5, "ab" + euro + "..."},
      {"cut inside the character's second byte", "ab" + euro + "z", 3, "ab..."},
      {"cut inside the character's third byte", "ab" + euro + "z", 4, "ab..."},
      {"nothing fits before the character", euro + euro, 2, "..."},
      {"four-byte character", "a\xF0\x9F\x98\x80" "b", 4, "a..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string got = Utf8Shortened(c.in, c.max);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(IsValidUtf8(got));
  }
}

TEST(AsciiCase, ComparesAsciiLettersWithoutCaseAndEverythingElseExactly) {
  struct Case {
    std::string_view a, b;
    int order;  // the sign CompareIgnoreCase gives
  };
  const Case cases[] = {
      {"ComboList", "combolist", 0}, {"Data Source", "DATA SOURCE", 0}, {"a", "b", -1},
      {"B", "a", 1},                 {"ab", "a", 1},                    {"", "", 0},
      {"[", "a", -1},  // '[' sits between 'Z' and 'a': compared as it is, below every letter
      {"\xC3\x84", "\xC3\xA4", -1},  // Ä and ä: not ASCII, not folded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    const int got = CompareIgnoreCase(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.order);
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.order == 0);
    EXPECT_EQ(LessIgnoreCase{}(c.a, c.b), c.order < 0);
  }
  EXPECT_TRUE(StartsWithIgnoreCase("PostgreSQL://host", "postgresql://"));
  EXPECT_FALSE(StartsWithIgnoreCase("postgres", "postgresql://"));
}

TEST(CivilDate, DaysAndDatesRoundTripAcrossLeapDaysEraBoundariesAndNegativeYears) {
  for (const std::int64_t year : {-4, 0, 1, 1600, 1900, 1969, 1970, 2000, 2024, 9999}) {
    for (unsigned month = 1; month <= 12; ++month) {
      for (unsigned day : {1u, 28u}) {
        const std::int64_t days = DaysFromCivil(year, month, day);
        const CivilDate back = CivilFromDays(days);
        EXPECT_EQ(back.year, year);
        EXPECT_EQ(back.month, month);
        EXPECT_EQ(back.day, day);
        // The next day follows on.
        const CivilDate next = CivilFromDays(days + 1);
        EXPECT_EQ(DaysFromCivil(next.year, next.month, next.day), days + 1);
      }
    }
  }
  const CivilDate leap = CivilFromDays(DaysFromCivil(2000, 2, 28) + 1);
  EXPECT_EQ(leap.month, 2u);
  EXPECT_EQ(leap.day, 29u);
  const CivilDate not_leap = CivilFromDays(DaysFromCivil(1900, 2, 28) + 1);
  EXPECT_EQ(not_leap.month, 3u);
  EXPECT_EQ(not_leap.day, 1u);
  const CivilDate before = CivilFromDays(-1);
  EXPECT_EQ(before.year, 1969);
  EXPECT_EQ(before.month, 12u);
  EXPECT_EQ(before.day, 31u);
}

// Text a record set may hold: like ValidUtf8, but NULs and noncharacters,
// well-formed characters, are kept.
TEST(WellFormedUtf8, KeepsNulAndNoncharactersAndReplacesEveryIllFormedByte) {
  struct Case {
    const char* label;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"two three four bytes", "\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"nul", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"noncharacters", "\xEF\xBF\xBE\xEF\xB7\x90", "\xEF\xBF\xBE\xEF\xB7\x90"},
      {"latin-1 bytes", "donn\xE9" "es", "donn" + kR + "es"},
      {"truncated at the end", "a\xF0\x9F\x98", "a" + kR + kR + kR},
      {"surrogate", "\xED\xA0\x80", kR + kR + kR},
      {"overlong", "\xC0\xAF", kR + kR},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(WellFormedUtf8(c.in), c.want);
    EXPECT_EQ(IsWellFormedUtf8(c.in), c.in == c.want);
  }
}

// Long text is checked many ASCII bytes at a time: a bad byte or a
// character anywhere in it, on either side of every word boundary, is still
// seen.
TEST(WellFormedUtf8, EveryPositionOfLongTextIsChecked) {
  const std::string ascii(80, 'x');
  for (std::size_t at = 0; at + 2 <= ascii.size(); ++at) {
    SCOPED_TRACE(at);
    std::string bad = ascii;
    bad[at] = '\xE9';
    EXPECT_FALSE(IsWellFormedUtf8(bad));
    std::string good = ascii;
    good.replace(at, 2, "\xC3\xA4");
    EXPECT_TRUE(IsWellFormedUtf8(good));
    EXPECT_FALSE(IsWellFormedUtf8(good.substr(0, at + 1)));  // cut inside the character
  }
  EXPECT_TRUE(IsWellFormedUtf8(ascii));
}

}  // namespace
}  // namespace tarnwick
