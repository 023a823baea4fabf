// ValidUtf8: well-formed text passes unchanged (and IsValidUtf8 says so); each byte of an ill-formed
// sequence, and each noncharacter the bus refuses, becomes U+FFFD, so the result is always fit for a
// bus string.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace tarnwick
