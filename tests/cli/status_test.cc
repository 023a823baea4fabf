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
    ASSERT_EQ(f.has_value(), c.exec.has_value());
    if (!f) continue;
    EXPECT_EQ(f->exec, *c.exec);
    EXPECT_EQ(f->systemd_service, c.unit);
  }
}

TEST(StatusTest, JsonLeavesWhatIsUnknownNull) {
  ServerStatus stopped;
  stopped.bus = "unix:path=/b";
  EXPECT_EQ(FormatStatusJson(stopped),
            "{\"registered\":false,\"activation_file\":null,\"executable\":null,\"running\":false,\"pid\":null,"
            "\"version\":null,\"answering\":null,\"transport\":null,\"direct_address\":null,\"objects\":null,"
            "\"bus\":\"unix:path=/b\",\"user_socket\":null}\n");
  ServerStatus running = stopped;
  running.activatable = true;
  running.file = ActivationFile{"/s/Tarnwick.ADComboDB.service", "/bin/tarnwick-server", ""};
  running.running = true;
  running.pid = 42;
  running.version = "Tarnwick 1.00";
  running.objects = 0;  // none yet is a count, not unknown
  EXPECT_EQ(FormatStatusJson(running),
            "{\"registered\":true,\"activation_file\":\"/s/Tarnwick.ADComboDB.service\","
            "\"executable\":\"/bin/tarnwick-server\",\"running\":true,\"pid\":42,\"version\":\"Tarnwick 1.00\","
            "\"answering\":true,\"transport\":\"bus\",\"direct_address\":null,\"objects\":0,\"bus\":\"unix:path=/b\","
            "\"user_socket\":null}\n");
}

}  // namespace
}  // namespace tarnwick::cli
