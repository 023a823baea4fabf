#include "tools/cli/options.h"

#include <gtest/gtest.h>

namespace tarnwick::cli {
namespace {

Options Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tarnwick");
  return ParseArguments(args);
}

TEST(ListSpecTest, ParsesNameColumnsAndFilter) {
  struct Case {
    std::string text;
    ListSpec want;
  };
  const Case cases[] = {
      {"Articles:Name,ID", {"Articles", "Name", "ID", ""}},
      {"Units:Label,Code:Active=1", {"Units", "Label", "Code", "Active=1"}},
      {"Orders:No,ID:Placed >= '2024-01-01 00:00:00'", {"Orders", "No", "ID", "Placed >= '2024-01-01 00:00:00'"}},
      {"T:a b,c", {"T", "a b", "c", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseListSpec(c.text), c.want) << c.text;
}

TEST(ListSpecTest, RefusesIncompleteSpecs) {
  for (const char* bad : {"Articles", ":Name,ID", "Articles:Name", "Articles:Name,", "Articles:,ID",
                          "Articles:Name,ID,Price", "Articles:Name,ID:", "Articles:Name,ID:  "}) {
    EXPECT_THROW(ParseListSpec(bad), UsageError) << bad;
  }
}

TEST(OptionsTest, ReadsCommandOptionsAndListsInAnyOrder) {
  const Options o = Parse({"get", "Articles:Name,ID", "-c", "Data Source=x.db", "--format=json", "-e", "--timeout",
                           "5", "Units:Label,Code:Active=1", "-q", "--address", "unix:path=/tmp/b"});
  EXPECT_EQ(o.command, Command::kGet);
  EXPECT_EQ(o.connect, "Data Source=x.db");
  EXPECT_EQ(o.format, Format::kJson);
  EXPECT_TRUE(o.events);
  EXPECT_TRUE(o.quiet);
  EXPECT_EQ(o.timeout, std::chrono::seconds(5));
  EXPECT_EQ(o.address, "unix:path=/tmp/b");
  ASSERT_EQ(o.lists.size(), 2u);
  EXPECT_EQ(o.lists[1].where, "Active=1");
}

TEST(OptionsTest, NullTextDefaultsPerFormat) {
  struct Case {
    std::vector<std::string> args;
    std::string null_text;
  };
  const Case cases[] = {
      {{"get", "T:a,b"}, "NULL"},
      {{"get", "-f", "csv", "T:a,b"}, ""},
      {{"get", "-f", "tsv", "T:a,b"}, "\\N"},
      {{"get", "-f", "csv", "--null", "-", "T:a,b"}, "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.args).null_text, c.null_text);
}

TEST(OptionsTest, HelpVersionAndNoCommand) {
  EXPECT_EQ(Parse({}).command, Command::kHelp);
  EXPECT_EQ(Parse({"help"}).command, Command::kHelp);
  EXPECT_EQ(Parse({"get", "--help"}).command, Command::kHelp);
  EXPECT_EQ(Parse({"--version"}).command, Command::kVersion);
  EXPECT_EQ(Parse({"describe", "--dir", "/x"}).typelib_dir, "/x");
  EXPECT_EQ(Parse({"refresh", "-n", "T", "T:a,b"}).refresh_name, "T");
  EXPECT_EQ(Parse({"get", "--", "-odd:a,b"}).lists[0].name, "-odd");
}

TEST(OptionsTest, RefusesWrongCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {"fetch", "T:a,b"},                        // unknown command
      {"get"},                                   // no list
      {"get", "T:a,b", "--frobnicate"},          // unknown option
      {"get", "T:a,b", "-c"},                    // missing value
      {"get", "T:a,b", "-f", "xml"},             // unknown format
      {"get", "T:a,b", "-t", "0"},               // timeout out of range
      {"get", "T:a,b", "-t", "5s"},              // not a number
      {"get", "T:a,b", "--events=yes"},          // flag with a value
      {"get", "T:a,b", "T:c,d"},                 // named twice
      {"get", "-f", "csv", "T:a,b", "U:c,d"},    // csv holds one table
      {"get", "-c", "x", "--connect-file", "f", "T:a,b"},
      {"get", "-n", "T", "T:a,b"},               // --name is refresh's
      {"describe", "T:a,b"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_THROW(Parse(args), UsageError) << joined;
  }
}

}  // namespace
}  // namespace tarnwick::cli

#include "platform/data/connection_string.h"
#include "tools/cli/sqlite_path.h"

namespace tarnwick::cli {
namespace {

TEST(SqlitePathTest, MakesOnlyRelativeSqliteFilesAbsolute) {
  struct Case {
    std::string in;
    std::string data_source;  // expected after parsing; empty = string unchanged
  };
  const Case cases[] = {
      {"Provider=SQLite;Data Source=demo.db", "/home/u/demo.db"},
      {"Data Source=sub/../x.db;Mode=ReadOnly", "/home/u/x.db"},
      {"Provider=sqlite;Database='my;odd \"file\".db'", "/home/u/my;odd \"file\".db"},
      {"Provider=SQLite;Data Source=/abs/demo.db", ""},
      {"Provider=SQLite;Data Source=:memory:", ""},
      {"Provider=SQLite;Data Source=file:demo.db?mode=ro", "/home/u/file:demo.db?mode=ro"},
      {"Provider=PostgreSQL;Data Source=db.example;User ID=u", ""},
      {"DSN=Sales;UID=u", ""},
      {"postgresql://u@host/db", ""},
  };
  for (const Case& c : cases) {
    const std::string out = WithAbsoluteSqlitePath(c.in, "/home/u");
    if (c.data_source.empty()) {
      EXPECT_EQ(out, c.in);
      continue;
    }
    const auto parsed = ConnectionString::Parse(out);
    EXPECT_EQ(parsed.GetAny({"Data Source", "Database", "DataSource"}), c.data_source) << c.in;
    EXPECT_FALSE(parsed.Has("Database") && parsed.Has("Data Source")) << out;
  }
  EXPECT_EQ(ConnectionString::Parse(WithAbsoluteSqlitePath("Data Source=x.db;Mode=ReadOnly", "/w")).Get("Mode"),
            "ReadOnly");
}

}  // namespace
}  // namespace tarnwick::cli
