// The pure parts of `tarnwick status`: reading an activation file, and the
// JSON it prints (what is unknown is null, never a made-up value).
#include "tools/cli/status.h"

#include <gtest/gtest.h>

namespace tarnwick::cli {
namespace {

TEST(StatusTest, ReadsTheActivationFileOfTheServersName) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> exec;  // nullopt: not a file for the name
    std::string unit;
  };
  // The Name key must match and must stand inside the [D-BUS Service] section, so a file with the
  // right keys before some other section is not accepted. Carriage returns are stripped, otherwise
  // the path and unit in the second row would end in one. A missing SystemdService gives an empty
  // unit, not a refusal.
  const Case cases[] = {
      {"per-user registration", "[D-BUS Service]\nName=Tarnwick.ADComboDB\nExec=/home/u/b/tarnwick-server\n",
       "/home/u/b/tarnwick-server", ""},
      {"package with a systemd unit, CRLF and comments",
       "# installed\r\n[D-BUS Service]\r\nName=Tarnwick.ADComboDB\r\nExec=/usr/bin/tarnwick-server\r\n"
       "SystemdService=tarnwick-server.service\r\n",
       "/usr/bin/tarnwick-server", "tarnwick-server.service"},
      {"another service's file", "[D-BUS Service]\nName=org.example.Other\nExec=/usr/bin/other\n", std::nullopt, ""},
      {"keys outside the section", "Name=Tarnwick.ADComboDB\nExec=/x\n[Other]\n", std::nullopt, ""},
      {"empty", "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto f = ParseActivationFile(c.text, "Tarnwick.ADComboDB");
    // Both sides must agree on whether there is a file before either optional is dereferenced
    // below.
    ASSERT_EQ(f.has_value(), c.exec.has_value());
    if (!f) continue;
    EXPECT_EQ(f->exec, *c.exec);
    EXPECT_EQ(f->systemd_service, c.unit);
  }
}

TEST(StatusTest, JsonLeavesWhatIsUnknownNull) {
  // Apart from the bus, the defaults are left as they are: the flags print as false and the
  // remaining fields as null, including the object count and the watch list.
  ServerStatus stopped;
  stopped.bus = "unix:path=/b";
  EXPECT_EQ(FormatStatusJson(stopped),
            "{\"registered\":false,\"activation_file\":null,\"executable\":null,\"running\":false,\"pid\":null,"
            "\"version\":null,\"answering\":null,\"transport\":null,\"direct_address\":null,\"objects\":null,"
            "\"bus\":\"unix:path=/b\",\"user_socket\":null,\"watching\":null}\n");
  // Copied from the stopped state, so the bus address carries over and the second text differs
  // just by what is set here.
  ServerStatus running = stopped;
  running.activatable = true;
  running.file = ActivationFile{"/s/Tarnwick.ADComboDB.service", "/bin/tarnwick-server", ""};
  running.running = true;
  running.pid = 42;
  running.version = "Tarnwick 1.00";
  running.objects = 0;  // none yet is a count, not unknown
  // For a running server the watch list is an empty array, where the stopped one gave null:
  // nothing watched is a known answer. The direct address was not set and stays null, with "bus"
  // as the transport.
  EXPECT_EQ(FormatStatusJson(running),
            "{\"registered\":true,\"activation_file\":\"/s/Tarnwick.ADComboDB.service\","
            "\"executable\":\"/bin/tarnwick-server\",\"running\":true,\"pid\":42,\"version\":\"Tarnwick 1.00\","
            "\"answering\":true,\"transport\":\"bus\",\"direct_address\":null,\"objects\":0,\"bus\":\"unix:path=/b\","
            "\"user_socket\":null,\"watching\":[]}\n");
}

// What the server watches: each database by its safe name, how, and its
// last change (or none), in both forms.
TEST(StatusTest, ListsTheWatchedDatabases) {
  ServerStatus st;
  st.running = true;
  st.pid = 7;
  // The numbers are lists, changes and the time of the last change in milliseconds since 1970;
  // 1798956001123 is 2027-01-03T06:00:01.123Z. The second entry has a time of 0, meaning no change
  // so far, and a problem text.
  st.watched = {{"SQLite", "/d/lookup.db", "file events, token every 30 s", 2, 3, 1798956001123, ""},
                {"PostgreSQL", "/run/pg:5432/shop", "listen on channel lists", 1, 0, 0, "the connection was lost"}};
  const std::string text = FormatStatusText(st);
  // Counts choose the word form: "2 lists" here, "1 list" for the second database.
  EXPECT_NE(text.find("  Watching:    SQLite /d/lookup.db (file events, token every 30 s), 2 lists, 3 changes, the "
                      "last at 2027-01-03T06:00:01.123Z\n"),
            std::string::npos)
      << text;
  // The problem is added after the usual description, so the line still tells how the database
  // would be watched.
  EXPECT_NE(text.find("  Watching:    PostgreSQL /run/pg:5432/shop (listen on channel lists), 1 list, no change yet; "
                      "not watching: the connection was lost\n"),
            std::string::npos)
      << text;
  const std::string json = FormatStatusJson(st);
  // An empty problem text becomes null in JSON, in keeping with the other unknown or absent
  // values.
  EXPECT_NE(json.find(",\"watching\":[{\"provider\":\"SQLite\",\"database\":\"/d/lookup.db\",\"how\":\"file events, "
                      "token every 30 s\",\"lists\":2,\"changes\":3,\"last_change\":\"2027-01-03T06:00:01.123Z\","
                      "\"problem\":null},{\"provider\":\"PostgreSQL\""),
            std::string::npos)
      << json;
  // The closing brackets are part of the search, which pins the watch list as the last member of
  // the object.
  EXPECT_NE(json.find("\"last_change\":null,\"problem\":\"the connection was lost\"}]}"), std::string::npos) << json;
}

}  // namespace
}  // namespace tarnwick::cli
