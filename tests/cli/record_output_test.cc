#include "tools/cli/record_output.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/records/record_block_builder.h"

namespace tarnwick::cli {
namespace {

// Name (text), ID (integer), Price (double), Active (Boolean): one row with
// characters that need quoting, one with NULLs, one with an empty string.
std::shared_ptr<const RecordBlock> Sample() {
  RecordBlockBuilder b;
  b.AddColumn("Name", DataType::kVarWChar, 40, true);
  b.AddColumn("ID", DataType::kInteger, 0, false);
  b.AddColumn("Price", DataType::kDouble, 0, true);
  b.AddColumn("Active", DataType::kBoolean, 0, true);
  b.AppendBytes(0, "Bolt, \"M6\"\nlong");
  b.AppendInt64(1, 1);
  b.AppendDouble(2, 0.25);
  b.AppendInt64(3, 1);
  b.EndRow();
  b.AppendNull(0);
  b.AppendInt64(1, 2);
  b.AppendNull(2);
  b.AppendNull(3);
  b.EndRow();
  b.AppendBytes(0, "");
  b.AppendInt64(1, -3);
  b.AppendDouble(2, NAN);
  b.AppendInt64(3, 0);
  b.EndRow();
  return b.Finish();
}

TEST(RecordOutputTest, CsvFollowsRfc4180AndKeepsNullApartFromEmpty) {
  EXPECT_EQ(FormatCsv(*Sample(), ""),
            "Name,ID,Price,Active\r\n"
            "\"Bolt, \"\"M6\"\"\nlong\",1,0.25,True\r\n"
            ",2,,\r\n"
            "\"\",-3,nan,False\r\n");
}

TEST(RecordOutputTest, TsvEscapesSeparatorsAndWritesNullAsChosen) {
  EXPECT_EQ(FormatTsv(*Sample(), "\\N"),
            "Name\tID\tPrice\tActive\n"
            "Bolt, \"M6\"\\nlong\t1\t0.25\tTrue\n"
            "\\N\t2\t\\N\t\\N\n"
            "\t-3\tnan\tFalse\n");
}

TEST(RecordOutputTest, JsonHasTypedValuesAndFieldDescriptions) {
  const std::string json = FormatJson({{"Articles", Sample()}, {"Missing", nullptr}});
  EXPECT_EQ(json,
            "{\"lists\":[\n"
            " {\"name\":\"Articles\",\"fields\":["
            "{\"name\":\"Name\",\"type\":\"adVarWChar\",\"type_code\":202,\"defined_size\":40,\"nullable\":true},"
            "{\"name\":\"ID\",\"type\":\"adInteger\",\"type_code\":3,\"defined_size\":0,\"nullable\":false},"
            "{\"name\":\"Price\",\"type\":\"adDouble\",\"type_code\":5,\"defined_size\":0,\"nullable\":true},"
            "{\"name\":\"Active\",\"type\":\"adBoolean\",\"type_code\":11,\"defined_size\":0,\"nullable\":true}],\n"
            "  \"rows\":[\n"
            "   [\"Bolt, \\\"M6\\\"\\nlong\",1,0.25,true],\n"
            "   [null,2,null,null],\n"
            "   [\"\",-3,\"NaN\",false]]},\n"
            " {\"name\":\"Missing\",\"fields\":[],\n"
            "  \"rows\":null}\n"
            "]}\n");
}

TEST(RecordOutputTest, JsonStringsAreValidForAnyBytes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"tab\tquote\"back\\", "\"tab\\tquote\\\"back\\\\\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\""},  // ä € 😀 kept
      {"bad\xff", "\"bad\\ufffd\""},               // not UTF-8
      {"\xc3", "\"\\ufffd\""},                     // cut short
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},          // overlong
  };
  for (const Case& c : cases) EXPECT_EQ(JsonString(c.in), c.out);
}

// Integers a double cannot hold exactly are written as strings, the rest
// as numbers; the boundary is the largest integer every reader keeps.
TEST(RecordOutputTest, JsonWritesIntegersBeyondDoublePrecisionAsStrings) {
  struct Case {
    std::int64_t value;
    std::string json;
  };
  const std::int64_t safe = (std::int64_t{1} << 53) - 1;
  const Case cases[] = {
      {0, "0"},
      {safe, "9007199254740991"},
      {-safe, "-9007199254740991"},
      {safe + 1, "\"9007199254740992\""},
      {-safe - 1, "\"-9007199254740992\""},
      {safe + 2, "\"9007199254740993\""},
      {INT64_MAX, "\"9223372036854775807\""},
      {INT64_MIN, "\"-9223372036854775808\""},
  };
  for (const Case& c : cases) {
    RecordBlockBuilder b;
    b.AddColumn("N", DataType::kBigInt, 0, false);
    b.AppendInt64(0, c.value);
    b.EndRow();
    EXPECT_EQ(ListJson({"T", b.Finish()}, true),
              "{\"name\":\"T\",\"fields\":[{\"name\":\"N\",\"type\":\"adBigInt\",\"type_code\":20,"
              "\"defined_size\":0,\"nullable\":false}],\"rows\":[[" + c.json + "]]}")
        << c.value;
  }
}

// watch prints each list as one line: the same object as in the document,
// without its line breaks.
TEST(RecordOutputTest, OneLineListIsTheDocumentsElementWithoutLayout) {
  for (const NamedRows& list : {NamedRows{"Articles", Sample()}, NamedRows{"Missing", nullptr}}) {
    const std::string line = ListJson(list, true);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    std::string element = FormatJson({list});
    element = element.substr(std::string("{\"lists\":[\n ").size());
    element.resize(element.size() - std::string("\n]}\n").size());
    std::string unlaid;
    for (std::size_t i = 0; i < element.size(); ++i) {
      if (element[i] != '\n') {
        unlaid += element[i];
        continue;
      }
      while (i + 1 < element.size() && element[i + 1] == ' ') ++i;
    }
    EXPECT_EQ(line, unlaid);
  }
}

}  // namespace
}  // namespace tarnwick::cli
