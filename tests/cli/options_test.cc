/*
 * Checks how a command line turns into an Options value, how the text of one list splits into
 * table, two columns and filter, and how a relative SQLite path in a connection string is made
 * absolute. Most tests are tables of cases run through one loop, with the case's text or arguments
 * attached to a failure. Command lines go through the local Parse helper, which adds the program
 * name that ParseArguments expects first. Wrong input has to surface as a UsageError, so the
 * refusing tests look for that type and one of them for its message too.
 */
#include "tools/cli/options.h"

#include <gtest/gtest.h>

namespace tarnwick::cli {
namespace {

// Takes the arguments by value, so putting the program name in front leaves the caller's case
// untouched for later messages. Parse({}) therefore hands over one element, the name alone, and
// not an empty vector.
Options Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tarnwick");
  return ParseArguments(args);
}

TEST(ListSpecTest, ParsesNameColumnsAndFilter) {
  struct Case {
    std::string text;
    ListSpec want;
  };
  // The third row shows where splitting stops: after the colon that follows the columns, the rest
  // is the filter, so the colons inside 00:00:00 stay in it. The last row keeps the space in the
  // column "a b". A spec without a filter yields an empty fourth field.
  const Case cases[] = {
      {"Articles:Name,ID", {"Articles", "Name", "ID", ""}},
      {"Units:Label,Code:Active=1", {"Units", "Label", "Code", "Active=1"}},
      {"Orders:No,ID:Placed >= '2024-01-01 00:00:00'", {"Orders", "No", "ID", "Placed >= '2024-01-01 00:00:00'"}},
      {"T:a b,c", {"T", "a b", "c", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseListSpec(c.text), c.want) << c.text;
}

// The name goes into FROM as it is: a plain (or dotted) name, one the
// database quotes, or a query in parentheses; a bare query gets them.
TEST(ListSpecTest, TakesNamesTheDatabaseReadsAsATableOrQuery) {
  struct Case {
    std::string text;
    std::string name;
  };
  // Quotes, brackets and backticks stay part of the name, since the text goes into FROM unchanged.
  // In the query rows the commas and spaces belong to the name as well: the columns are split off
  // after the last colon here. SELECT is recognised in either case, and the added parentheses keep
  // the query's own spelling.
  const Case cases[] = {
      {"Units:a,b", "Units"},
      {"main.Units:a,b", "main.Units"},
      {"_t$1:a,b", "_t$1"},
      {"\"Order Lines\":a,b", "\"Order Lines\""},
      {"[x y]:a,b", "[x y]"},
      {"`x`:a,b", "`x`"},
      {"(SELECT 1 AS a, 2 AS b):a,b", "(SELECT 1 AS a, 2 AS b)"},
      {"SELECT Code AS c FROM Units:c,c", "(SELECT Code AS c FROM Units)"},
      {"select 1 as a:a,a", "(select 1 as a)"},
      {"WITH q AS (SELECT 1 AS a) SELECT a FROM q:a,a", "(WITH q AS (SELECT 1 AS a) SELECT a FROM q)"},
      {"Selection:a,b", "Selection"},  // a table whose name starts like the keyword
  };
  // Compares the name alone, yet each spec still has to parse as a whole. Rows such as "c,c"
  // thereby show that one column may be given for both places.
  for (const Case& c : cases) EXPECT_EQ(ParseListSpec(c.text).name, c.name) << c.text;
}

TEST(ListSpecTest, RefusesIncompleteSpecs) {
  // Exactly two columns are needed and neither may be empty. A second colon promises a filter, so
  // "Articles:Name,ID:" and the same with two blanks are refused, while "Articles:Name,ID" without
  // that colon is complete.
  for (const char* bad : {"Articles", ":Name,ID", "Articles:Name", "Articles:Name,", "Articles:,ID",
                          "Articles:Name,ID,Price", "Articles:Name,ID:", "Articles:Name,ID:  "}) {
    EXPECT_THROW(ParseListSpec(bad), UsageError) << bad;
  }
}

TEST(OptionsTest, ReadsCommandOptionsAndListsInAnyOrder) {
  // Lists stand between options here, so they must be collected wherever they occur and keep their
  // order: Articles becomes lists[0] and Units lists[1]. The value of -c contains a space and an
  // equals sign and arrives whole.
  const Options o = Parse({"get", "Articles:Name,ID", "-c", "Data Source=x.db", "--format=json", "-e", "--timeout",
                           "5", "Units:Label,Code:Active=1", "-q", "--address", "unix:path=/tmp/b"});
  EXPECT_EQ(o.command, Command::kGet);
  EXPECT_EQ(o.connect, "Data Source=x.db");
  EXPECT_EQ(o.format, Format::kJson);
  EXPECT_TRUE(o.events);
  EXPECT_TRUE(o.quiet);
  EXPECT_EQ(o.timeout, std::chrono::seconds(5));
  EXPECT_EQ(o.address, "unix:path=/tmp/b");
  // An ASSERT, because indexing lists[1] below would be undefined if fewer lists had been read.
  ASSERT_EQ(o.lists.size(), 2u);
  EXPECT_EQ(o.lists[1].where, "Active=1");
}

TEST(OptionsTest, NullTextDefaultsPerFormat) {
  struct Case {
    std::vector<std::string> args;
    std::string null_text;
  };
  // The default depends on the chosen format: the word NULL for the table, nothing for CSV,
  // backslash and N for TSV. An explicit --null replaces it, and the last row also shows that a
  // lone dash is taken as its value.
  const Case cases[] = {
      {{"get", "T:a,b"}, "NULL"},
      {{"get", "-f", "csv", "T:a,b"}, ""},
      {{"get", "-f", "tsv", "T:a,b"}, "\\N"},
      {{"get", "-f", "csv", "--null", "-", "T:a,b"}, "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.args).null_text, c.null_text);
}

TEST(OptionsTest, HelpVersionAndNoCommand) {
  EXPECT_EQ(Parse({}).command, Command::kUsage);  // no arguments: the short usage, status 2
  EXPECT_EQ(Parse({"help"}).command, Command::kHelp);
  EXPECT_EQ(Parse({"status"}).command, Command::kStatus);
  // Help wins over the check for a missing list: "get" alone is refused below, but with --help it
  // is accepted.
  EXPECT_EQ(Parse({"get", "--help"}).command, Command::kHelp);
  EXPECT_EQ(Parse({"--version"}).command, Command::kVersion);
  EXPECT_EQ(Parse({"describe", "--dir", "/x"}).typelib_dir, "/x");
  EXPECT_EQ(Parse({"refresh", "-n", "T", "T:a,b"}).refresh_name, "T");
  // The double dash is consumed and does not become a list. The quotes make -odd a valid name; the
  // unquoted -dash is refused below even after the double dash.
  EXPECT_EQ(Parse({"get", "--", "\"-odd\":a,b"}).lists[0].name, "\"-odd\"");
  EXPECT_EQ(Parse({"sample", "new.db"}).sample_file, "new.db");
}

TEST(OptionsTest, RefusesWrongCommandLines) {
  // Rows with \xff rely on the next character not being a hex digit, because a hex escape takes in
  // as many digits as follow. In "T\xff:a,b" the colon ends it; a letter from a to f there would
  // need a split literal.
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
      {"status", "T:a,b"},                       // status takes no lists
      {"status", "-f", "csv"},                   // status is table or json
      {"-q"},                                    // options but no command
      {"get", "T:a,b", "-x"},                    // unknown short option
      {"get", "T:a,b", "-eX"},                   // unknown one among combined flags
      {"get", "T:a,b", "--form"},                // abbreviation, but its value is missing
      {"get", "T:a,b", "--n=x"},                 // ambiguous: --name, --null
      {"get", "T:a,b", "-t"},                    // value missing at the end
      {"describe", "-c", "foo"},                 // options a command does not read
      {"describe", "-f", "json"},
      {"status", "-c", "x"},
      {"status", "-q"},
      {"get", "--dir", "/x", "T:a,b"},
      {"sample"},                                // sample needs its file
      {"sample", "a.db", "b.db"},
      {"sample", "-f", "json", "a.db"},
      {"get", "--", "-dash:a,b"},                // a name that is no plain table name
      {"get", "T x:a,b"},
      {"get", "1T:a,b"},
      {"get", "T.:a,b"},
      {"get", "T\xff:a,b"},                      // not UTF-8
      {"get", "-c", "Data Source=\xff", "T:a,b"},
  };
  for (const auto& args : cases) {
    // Several rows differ by one argument, so the whole command line is joined for the failure
    // message.
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_THROW(Parse(args), UsageError) << joined;
  }
}

// The forms getopt_long gives every tool users know: each case names the
// arguments and what they must come to, compared field by field.
TEST(OptionsTest, AcceptsTheCommonForms) {
  // connect is optional so that "not given" stays distinct from an empty string. list_names holds
  // names alone; how columns and filters are split is tested above.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Format format;
    bool events;
    bool quiet;
    std::optional<std::string> connect;
    std::chrono::seconds timeout;
    std::vector<std::string> list_names;
  };
  // The timeout expected when a case gives none: 60 seconds.
  const std::chrono::seconds d{60};
  // In "-eqfjson" the flags e and q are read first, then f takes the rest, "json", as its value.
  // "--connect=Data Source=x.db" is cut at its first equals sign, so the second one stays in the
  // value. An option that needs a value takes the next argument whatever it looks like, which is
  // why "-weird" becomes the connection string.
  const Case cases[] = {
      {"combined flags", {"get", "-eq", "T:a,b"}, Format::kTable, true, true, std::nullopt, d, {"T"}},
      {"combined flags ending in a valued option", {"get", "-eqfjson", "T:a,b"}, Format::kJson, true, true,
       std::nullopt, d, {"T"}},
      {"attached short value", {"get", "-fjson", "-t5", "T:a,b"}, Format::kJson, false, false, std::nullopt,
       std::chrono::seconds(5), {"T"}},
      {"separate short value", {"get", "-f", "csv", "T:a,b"}, Format::kCsv, false, false, std::nullopt, d, {"T"}},
      {"long with =", {"get", "--format=tsv", "--connect=Data Source=x.db", "T:a,b"}, Format::kTsv, false, false,
       "Data Source=x.db", d, {"T"}},
      {"long with a separate value", {"get", "--format", "json", "--timeout", "7", "T:a,b"}, Format::kJson, false,
       false, std::nullopt, std::chrono::seconds(7), {"T"}},
      {"unique abbreviation", {"get", "--form=json", "--ev", "--qu", "T:a,b"}, Format::kJson, true, true,
       std::nullopt, d, {"T"}},
      {"options before the command", {"-e", "-fjson", "get", "T:a,b"}, Format::kJson, true, false, std::nullopt, d,
       {"T"}},
      {"options after the lists", {"get", "T:a,b", "U:c,d", "-q", "-fjson"}, Format::kJson, false, true,
       std::nullopt, d, {"T", "U"}},
      {"-- ends the options", {"get", "-q", "--", "\"-odd\":a,b", "[-e]:c,d"}, Format::kTable, false, true, std::nullopt,
       d, {"\"-odd\"", "[-e]"}},
      {"a value that looks like an option", {"get", "-c", "-weird", "T:a,b"}, Format::kTable, false, false,
       "-weird", d, {"T"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Options o = Parse(c.args);
    EXPECT_EQ(o.command, Command::kGet);
    EXPECT_EQ(o.format, c.format);
    EXPECT_EQ(o.events, c.events);
    EXPECT_EQ(o.quiet, c.quiet);
    EXPECT_EQ(o.connect, c.connect);
    EXPECT_EQ(o.timeout, c.timeout);
    // Comparing the collected names as one vector checks their number and order together, without
    // indexing into o.lists.
    std::vector<std::string> names;
    for (const ListSpec& l : o.lists) names.push_back(l.name);
    EXPECT_EQ(names, c.list_names);
  }
}

// What a wrong command line is told: the offending option as written.
TEST(OptionsTest, NamesTheOffendingOption) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Long options are reported without their value: "--frobnicate=1" gives "--frobnicate". In a
  // cluster the letter at fault is singled out, so "-eX" and "-Xe" both report -X. A unique
  // abbreviation is reported by its full name, "--form" as --format, but the ambiguous "--n" stays
  // as typed.
  const Case cases[] = {
      {{"get", "T:a,b", "--frobnicate"}, "unknown option --frobnicate"},
      {{"get", "T:a,b", "--frobnicate=1"}, "unknown option --frobnicate"},
      {{"get", "T:a,b", "-eX"}, "unknown option -X"},
      {{"get", "T:a,b", "--events=yes"}, "option --events takes no value"},
      {{"get", "T:a,b", "-c"}, "option -c needs a value"},
      {{"get", "T:a,b", "--connect"}, "option --connect needs a value"},
      {{"get", "T:a,b", "-fxml"}, "unknown format 'xml'"},
      {{"get", "T:a,b", "--n=x"}, "option --n is ambiguous"},
      {{"get", "T:a,b", "--form"}, "option --format needs a value"},
      {{"get", "-q", "T:a,b", "-Xe"}, "unknown option -X"},
      {{"fetch"}, "unknown command 'fetch'"},
  };
  for (const Case& c : cases) {
    // Written out instead of EXPECT_THROW because the message is inspected as well.
    try {
      Parse(c.args);
      // Without this, a command line that is wrongly accepted would pass the test silently.
      ADD_FAILURE() << c.message << ": accepted";
    } catch (const UsageError& e) {
      // Looks for a part of the text, so the message may say more around it.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// getopt keeps its position between calls: a second parse must see every
// option of its own command line, not continue where the first stopped.
TEST(OptionsTest, ParsesAgainFromTheStart) {
  EXPECT_FALSE(Parse({"get", "-q", "T:a,b"}).events);
  EXPECT_TRUE(Parse({"get", "-e", "T:a,b"}).events);
  // This parse fails after -e has been read, leaving off in the middle of a command line. The call
  // after it shows that such an exit does not disturb the next parse either.
  EXPECT_THROW(Parse({"get", "T:a,b", "-e", "-x"}), UsageError);
  EXPECT_EQ(Parse({"get", "-fjson", "T:a,b"}).format, Format::kJson);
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
  // A string without a provider counts as SQLite when it has a Data Source. The path is also
  // normalised: sub/../x.db under /home/u becomes /home/u/x.db. ":memory:" is no file and stays,
  // whereas "file:demo.db?mode=ro" is treated as an ordinary relative name. Absolute paths, other
  // providers, DSNs and URLs come back unchanged.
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
    // The result is parsed again instead of compared as text, because a path with a semicolon and
    // quotes needs quoting and only its value matters. The path may stand under any of the three
    // keys.
    const auto parsed = ConnectionString::Parse(out);
    EXPECT_EQ(parsed.GetAny({"Data Source", "Database", "DataSource"}), c.data_source) << c.in;
    // The path must not end up under two keys, or the old relative value could remain beside the
    // absolute one.
    EXPECT_FALSE(parsed.Has("Database") && parsed.Has("Data Source")) << out;
  }
  // The remaining settings have to survive the rewriting of the path.
  EXPECT_EQ(ConnectionString::Parse(WithAbsoluteSqlitePath("Data Source=x.db;Mode=ReadOnly", "/w")).Get("Mode"),
            "ReadOnly");
}

}  // namespace
}  // namespace tarnwick::cli
