// The connection-string parser and the choice of provider it drives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/automation_error.h"
#include "platform/drivers/builtin/builtin_drivers.h"
#include "platform/data/connection_string.h"
#include "platform/data/driver.h"
#include "platform/data/watch_options.h"

namespace tarnwick {
namespace {

struct ParseCase {
  const char* text;
  const char* key;
  const char* expected;  // nullptr: key absent
};

TEST(ConnectionString, ParsesAdoStylePairs) {
  const ParseCase cases[] = {
      {"Provider=SQLite;Data Source=/tmp/a.db", "data source", "/tmp/a.db"},
      {"  Provider = SQLite ; Data Source = x.db ;", "PROVIDER", "SQLite"},
      {"Data Source=x.db", "Data Source", "x.db"},
      {"Password='a;b''c';User ID=u", "password", "a;b'c"},
      {"Password=\"sp ace \";", "Password", "sp ace "},
      {"Password=\"say \"\"hi\"\"\"", "Password", "say \"hi\""},
      {"Driver={SQLite3 ODBC Driver};Database=x", "Driver", "{SQLite3 ODBC Driver}"},
      {"PWD={a;b}}c};UID=u", "PWD", "{a;b}}c}"},
      {"A=1;A=2", "a", "2"},
      {";;A=1;;", "A", "1"},
      {"Empty=;B=2", "Empty", ""},
      {"Value=a=b", "Value", "a=b"},
      {"A=1", "B", nullptr},
      {"", "A", nullptr},
  };
  for (const auto& c : cases) {
    auto value = ConnectionString::Parse(c.text).Get(c.key);
    if (c.expected) {
      ASSERT_TRUE(value) << c.text;
      EXPECT_EQ(*value, c.expected) << c.text;
    } else {
      EXPECT_FALSE(value) << c.text;
    }
  }
}

TEST(ConnectionString, MalformedTextIsAnErrorThatDoesNotEchoIt) {
  const char* cases[] = {
      "Password='secret1",          // unterminated quote
      "Password=\"secret1",         //
      "PWD={secret1",               // unterminated brace
      "Password='secret1'x;",       // text after a quoted value
      "secret1;A=1",                // key without a value
      "=secret1",                   // value without a key
  };
  for (const char* text : cases) {
    try {
      ConnectionString::Parse(text);
      ADD_FAILURE() << text;
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), hresult::kInvalidArg) << text;
      EXPECT_THAT(e.description(), ::testing::HasSubstr("malformed")) << text;
      EXPECT_THAT(e.description(), ::testing::Not(::testing::HasSubstr("secret1"))) << text;
    }
  }
}

TEST(ConnectionString, FormatQuotesWhatNeedsItAndOmitsKeys) {
  auto cs = ConnectionString::Parse("Provider=ODBC;Driver={X;Y};PWD='a;b';UID=u");
  const std::string text = cs.Format({"provider"});
  EXPECT_EQ(text, "Driver={X;Y};PWD=\"a;b\";UID=u;");
  auto again = ConnectionString::Parse(text);
  EXPECT_EQ(again.Get("PWD"), "a;b");
  EXPECT_FALSE(again.Has("Provider"));
}

// The one table of provider choice (the registry lives in platform/data):
// explicit Provider keys in any case, URI schemes, ODBC's own keys, and a
// bare database path meaning SQLite.
TEST(ProviderRegistry, ChoosesTheProviderFromTheConnectionString) {
  const std::pair<const char*, const char*> cases[] = {
      {"Provider=sqlite;Data Source=a.db", "SQLite"},
      {"Provider=SQLite;Data Source=/x.db", "SQLite"},
      {"Data Source=a.db", "SQLite"},
      {"Database=a.db", "SQLite"},
      {"postgresql://u@localhost/db", "PostgreSQL"},
      {"POSTGRES://localhost/db", "PostgreSQL"},
      {"  POSTGRES://h/db", "PostgreSQL"},
      {"Provider=PostgreSQL;Host=h", "PostgreSQL"},
      {"provider=postgresql;Host=h", "PostgreSQL"},
      {"DSN=Lists", "ODBC"},
      {"DSN=x;UID=u", "ODBC"},
      {"Driver={SQLite3};Database=a.db", "ODBC"},
      {"Provider=ODBC;DSN=x", "ODBC"},
  };
  for (const auto& [text, provider] : cases) {
    SCOPED_TRACE(text);
    std::vector<std::string> chosen;
    ProviderRegistry registry;
    for (const char* name : {"SQLite", "PostgreSQL", "ODBC"}) {
      registry.Register(name, [&chosen, name](std::string_view, const ConnectionString&, const QueryLimits&) -> std::unique_ptr<DriverSession> {
        chosen.push_back(name);
        return nullptr;
      });
    }
    registry.Connect(text);
    EXPECT_THAT(chosen, ::testing::ElementsAre(provider));
  }
}

// The error connecting with `text` gives; a failure of the test when none.
AutomationError ConnectError(const ProviderRegistry& registry, const std::string& text) {
  try {
    registry.Connect(text);
  } catch (const AutomationError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return AutomationError(0, "", "");
}

// Every refusal names its cause with the right number and never echoes the
// password it was given.
TEST(ProviderRegistry, UnknownEmptyMalformedOrVagueStringsAreClearErrors) {
  struct Case {
    const char* text;
    std::int32_t number;
    const char* expected;  // in the description; nullptr: any text
  };
  const Case cases[] = {
      {"", hresult::kInvalidArg, "empty"},
      {"   ", hresult::kInvalidArg, "empty"},
      {"Provider=Nope;Password=secret1", hresult::kFail, "Provider cannot be found"},
      {"Provider=Oracle9;PWD=secret1", hresult::kFail, "Provider cannot be found"},
      {"User ID=u;Password=secret1", hresult::kInvalidArg, "names no provider"},
      {"UID=ann;PWD=secret1", hresult::kInvalidArg, "names no provider"},
      {"Provider=SQLite;Password=secret1", hresult::kInvalidArg, "names no database"},
      {"Provider=PostgreSQL;Password='secret1", hresult::kInvalidArg, nullptr},
      {"=value;Provider=ODBC", hresult::kInvalidArg, nullptr},
      {"Provider=ODBC;PWD=secret1", hresult::kInvalidArg, nullptr},
  };
  const ProviderRegistry registry = BuiltinProviders();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const AutomationError e = ConnectError(registry, c.text);
    EXPECT_EQ(e.number(), c.number) << e.description();
    EXPECT_FALSE(e.description().empty());
    if (c.expected) {
      EXPECT_THAT(e.description(), ::testing::HasSubstr(c.expected));
    }
    EXPECT_THAT(e.description(), ::testing::Not(::testing::HasSubstr("secret1")));
  }
}

// A password holding ';' or '=' that was not quoted runs on into the keys and
// values after it, so an error may name none of them: every fragment listed
// is part of what the user meant as the password.
TEST(ProviderRegistry, ErrorsQuoteNothingThatFollowsAPassword) {
  struct Case {
    const char* text;
    std::vector<const char*> fragments;
  };
  const Case cases[] = {
      {"Provider=PostgreSQL;Password=Sup3r;S3cret=x9", {"Sup3r", "S3cret", "x9"}},
      {"Provider=PostgreSQL;Host=h;PWD=ab=Cd3f;Gh1j=Kl2m", {"Cd3f", "Gh1j", "Kl2m"}},
      {"Provider=PostgreSQL;password=Qq7;Database=shop;Zz8Top=1", {"Qq7", "Zz8Top"}},
      {"Provider=PostgreSQL;Password=Aa1;Bb2;Cc3=Dd4", {"Aa1", "Bb2", "Cc3", "Dd4"}},
      {"Password=Hid1;Provider=Hush3d=W0rd", {"Hid1", "Hush3d", "W0rd"}},
      {"Provider=SQLite;Pwd=Pp1;Provider=Qu13t", {"Pp1", "Qu13t"}},
  };
  const ProviderRegistry registry = BuiltinProviders();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const AutomationError e = ConnectError(registry, c.text);
    EXPECT_FALSE(e.description().empty());
    for (const char* fragment : c.fragments)
      EXPECT_THAT(e.description(), ::testing::Not(::testing::HasSubstr(fragment)));
  }
  // A key the user wrote before any password is still named, so a typo stays
  // easy to find.
  EXPECT_THAT(ConnectError(registry, "Provider=PostgreSQL;Bogus=1;Password=x").description(),
              ::testing::HasSubstr("\"Bogus\""));
}

// The watch keys come out of the text and every other byte stays, so that a
// watched list and an unwatched one of a database share one key.
TEST(WatchOptions, TakesItsKeysOutLeavingTheRestAsWritten) {
  const struct {
    const char* text;
    const char* rest;
    bool on_change;
    long interval;  // 0: none
    const char* channel;
  } cases[] = {
      {"Data Source=a.db", "Data Source=a.db", false, 0, ""},
      {"Data Source=a.db;Refresh On Change=Yes", "Data Source=a.db", true, 0, ""},
      {"Data Source=a.db;Refresh On Change=Yes;", "Data Source=a.db;", true, 0, ""},
      {"refresh on change = true ; Data Source = a.db", " Data Source = a.db", true, 0, ""},
      {"Data Source=a.db;Refresh Interval=60;Command Timeout=5", "Data Source=a.db;Command Timeout=5", false, 60, ""},
      {"Provider=PostgreSQL;Password='x;Refresh On Change=Yes';Notify Channel=\"a;b\"",
       "Provider=PostgreSQL;Password='x;Refresh On Change=Yes'", true, 0, "a;b"},
      {"Driver={SQLite3;Refresh Interval=9};Refresh Interval=9", "Driver={SQLite3;Refresh Interval=9}", false, 9, ""},
      {"Notify Channel=lists;Refresh On Change=No;Host=h", "Host=h", false, 0, "lists"},
      // Not ours to refuse: the driver does, when the list loads.
      {"Data Source='a.db;Refresh On Change=Yes", "Data Source='a.db;Refresh On Change=Yes", false, 0, ""},
      {"postgresql://u@h/db?application_name=x", "postgresql://u@h/db?application_name=x", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const WatchSplit split = SplitWatchOptions(c.text);
    EXPECT_EQ(split.connection, c.rest);
    EXPECT_EQ(split.options.on_change, c.on_change);
    EXPECT_EQ(split.options.interval.value_or(std::chrono::seconds(0)).count(), c.interval);
    EXPECT_EQ(split.options.channel, c.channel);
  }
}

TEST(WatchOptions, RefusesValuesItCannotUseNamingTheKey) {
  const struct {
    const char* text;
    const char* key;
  } cases[] = {
      {"Data Source=a;Refresh On Change=Sometimes", "Refresh On Change"},
      {"Data Source=a;Refresh Interval=0", "Refresh Interval"},
      {"Data Source=a;Refresh Interval=-5", "Refresh Interval"},
      {"Data Source=a;Refresh Interval=1.5", "Refresh Interval"},
      {"Data Source=a;Refresh Interval=86401", "Refresh Interval"},
      {"Data Source=a;Notify Channel=", "Notify Channel"},
      {"Data Source=a;Notify Channel=0123456789012345678901234567890123456789012345678901234567890123",
       "Notify Channel"},
      {"Data Source=a;Notify Channel=\"\xff\"", "Notify Channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      SplitWatchOptions(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), hresult::kInvalidArg);
      EXPECT_NE(e.description().find(c.key), std::string::npos) << e.description();
      EXPECT_EQ(e.description().find("Data Source=a"), std::string::npos) << "the text is never quoted";
    }
  }
}

}  // namespace
}  // namespace tarnwick
