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

}  // namespace
}  // namespace tarnwick::cli
