/*
 * Checks the text that a block of records becomes as CSV, TSV, JSON and an aligned table. Blocks
 * are built in memory with RecordBlockBuilder: columns first, then one value for each column and
 * EndRow for each row, and Finish at the end. Some tests compare the whole output of one shared
 * sample, others run a single value through the formats. The last one ties the one-line JSON of a
 * list to the same list inside the full document.
 */
#include "tools/cli/record_output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "platform/records/record_block_builder.h"
#include "tools/table_format.h"

namespace tarnwick::cli {
namespace {

// Name (text), ID (integer), Price (double), Active (Boolean): one row with
// characters that need quoting, one with NULLs, one with an empty string.
std::shared_ptr<const RecordBlock> Sample() {
  // Values are addressed by column index in the order of the AddColumn calls. Booleans go in as
  // the integers 1 and 0. ID is declared not nullable, so it gets a value in each row, while the
  // other three columns are NULL in the second.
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
  // With an empty null text, NULL and the empty string would look alike, so the empty string is
  // written as a pair of quotes and NULL as nothing. Quotes inside a value are doubled. The line
  // feed inside the first value stays bare although records end in CR LF.
  EXPECT_EQ(FormatCsv(*Sample(), ""),
            "Name,ID,Price,Active\r\n"
            "\"Bolt, \"\"M6\"\"\nlong\",1,0.25,true\r\n"
            ",2,,\r\n"
            "\"\",-3,NaN,false\r\n");
}

TEST(RecordOutputTest, TsvEscapesSeparatorsAndWritesNullAsChosen) {
  // The line feed in the value becomes a backslash and an n, so a record stays on one line; quotes
  // need no treatment here. The empty string is an empty field, told apart from NULL by the \N.
  EXPECT_EQ(FormatTsv(*Sample(), "\\N"),
            "Name\tID\tPrice\tActive\n"
            "Bolt, \"M6\"\\nlong\t1\t0.25\ttrue\n"
            "\\N\t2\t\\N\t\\N\n"
            "\t-3\tNaN\tfalse\n");
}

TEST(RecordOutputTest, JsonHasTypedValuesAndFieldDescriptions) {
  // A null block still yields an entry, with no fields and "rows":null, so a reader can see that
  // the list was asked for. NaN is written as a string because JSON has no such number.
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

// Every value kind in every format: CSV, TSV, the table and JSON show the
// same text for the same value (JSON quotes what is not a number).
TEST(RecordOutputTest, EveryFormatWritesAValueTheSameWay) {
  // Microseconds in a day. Dates and timestamps are both stored as microseconds from 1970-01-01,
  // negative before it.
  constexpr std::int64_t kDay = 86'400'000'000;
  struct Case {
    const char* what;
    DataType type;
    // A function for each case, because the builder has a different append call for each kind of
    // value.
    std::function<void(RecordBlockBuilder&)> append;
    std::string text;  // CSV, TSV and table
    std::string json;
  };
  // Day 19782 is 2024-02-29, and 3,723 more seconds give 01:02:03. The value -1 is the last
  // microsecond of 1969, so the division into days must round down and not toward zero. Years
  // outside 1 to 9999 get a sign and six digits, counted with a year 0: 1 BC is +000000 and 4713
  // BC is -004712. INT64_MAX stands for infinity. The binary case passes its length because its
  // first byte is zero.
  const Case cases[] = {
      {"a tenth", DataType::kDouble, [](auto& b) { b.AppendDouble(0, 0.1); }, "0.1", "0.1"},
      {"a third", DataType::kDouble, [](auto& b) { b.AppendDouble(0, 1.0 / 3); }, "0.3333333333333333",
       "0.3333333333333333"},
      {"a large real", DataType::kDouble, [](auto& b) { b.AppendDouble(0, 1e100); }, "1e+100", "1e+100"},
      {"an infinity", DataType::kDouble, [](auto& b) { b.AppendDouble(0, -INFINITY); }, "-Infinity",
       "\"-Infinity\""},
      {"True", DataType::kBoolean, [](auto& b) { b.AppendInt64(0, 1); }, "true", "true"},
      {"a date", DataType::kDBDate, [](auto& b) { b.AppendInt64(0, 19782 * kDay); }, "2024-02-29",
       "\"2024-02-29\""},
      {"a timestamp", DataType::kDBTimeStamp, [](auto& b) { b.AppendInt64(0, 19782 * kDay + 3'723'000'000); },
       "2024-02-29T01:02:03Z", "\"2024-02-29T01:02:03Z\""},
      {"microseconds", DataType::kDBTimeStamp, [](auto& b) { b.AppendInt64(0, -1); },
       "1969-12-31T23:59:59.999999Z", "\"1969-12-31T23:59:59.999999Z\""},
      {"the year 1", DataType::kDBTimeStamp, [](auto& b) { b.AppendInt64(0, -719162 * kDay); },
       "0001-01-01T00:00:00Z", "\"0001-01-01T00:00:00Z\""},
      {"4713 BC", DataType::kDBDate, [](auto& b) { b.AppendInt64(0, -2440550 * kDay); }, "-004712-01-01",
       "\"-004712-01-01\""},
      {"1 BC", DataType::kDBDate, [](auto& b) { b.AppendInt64(0, -719528 * kDay); }, "+000000-01-01",
       "\"+000000-01-01\""},
      {"past 9999", DataType::kDBDate, [](auto& b) { b.AppendInt64(0, 2932897 * kDay); }, "+010000-01-01",
       "\"+010000-01-01\""},
      {"infinity", DataType::kDBTimeStamp, [](auto& b) { b.AppendInt64(0, INT64_MAX); }, "infinity",
       "\"infinity\""},
      {"binary", DataType::kVarBinary, [](auto& b) { b.AppendBytes(0, std::string_view("\x00\xff", 2)); }, "0x00ff",
       "\"0x00ff\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordBlockBuilder b;
    b.AddColumn("V", c.type, 0, false);
    c.append(b);
    b.EndRow();
    const auto block = b.Finish();
    EXPECT_EQ(FormatCsv(*block, ""), "V\r\n" + c.text + "\r\n");
    EXPECT_EQ(FormatTsv(*block, ""), "V\n" + c.text + "\n");
    // Searches for the value instead of comparing the whole table, whose padding and rule depend
    // on the width of the text.
    EXPECT_NE(FormatTable(block, "").find(c.text), std::string::npos) << FormatTable(block, "");
    const std::string json = ListJson({"T", block}, true);
    EXPECT_NE(json.find("\"rows\":[[" + c.json + "]]"), std::string::npos) << json;
  }
}

// Integers a double cannot hold exactly are written as strings, the rest
// as numbers; the boundary is the largest integer every reader keeps.
TEST(RecordOutputTest, JsonWritesIntegersBeyondDoublePrecisionAsStrings) {
  struct Case {
    std::int64_t value;
    std::string json;
  };
  // 2^53 - 1. The next integer, 2^53, still fits a double, but 2^53 + 1 rounds to the same double,
  // so a reader could not tell the two apart; quoting therefore starts at 2^53.
  const std::int64_t safe = (std::int64_t{1} << 53) - 1;
  // The limit applies to both signs. INT64_MIN is included because its magnitude does not fit the
  // type, so a check that negates the value first would overflow.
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
    // Cuts off what the document puts around its single list, the opening with its line break and
    // one blank, then the closing lines. Both literals must follow the layout of FormatJson
    // exactly.
    element = element.substr(std::string("{\"lists\":[\n ").size());
    element.resize(element.size() - std::string("\n]}\n").size());
    std::string unlaid;
    // Drops each line break with the blanks that indent the next line. This cannot damage a value:
    // line breaks inside strings are escaped in JSON, so a raw one is layout, and blanks elsewhere
    // are kept.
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
