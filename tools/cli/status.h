// `tarnwick status`: whether tarnwick-server is registered on the bus (and
// by which activation file, naming which executable), whether one runs
// (its pid, version, transport, how many objects live in it and which
// databases it watches for changes), as text
// for people or JSON for scripts. Asking never starts a server: the
// well-known name is only looked up, and a running server is called at its
// unique name.
//
// QueryStatus does the bus calls; the rest are pure functions over the
// ServerStatus it returns. One thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/bus/activation_file.h"
#include "tools/cli/commands.h"
#include "tools/cli/options.h"

namespace tarnwick::cli {

using bus::ActivationFile;

struct ServerStatus {
  std::string bus;           // the bus address asked
  bool activatable = false;  // the bus can start the server by its name
  std::optional<ActivationFile> file;
  bool running = false;
  std::uint32_t pid = 0;       // 0 when the bus would not tell
  std::string version;         // empty when the server would not tell
  std::optional<std::uint32_t> objects;
  std::string direct_address;  // empty: no direct socket opened yet
  bool answering = true;       // false: running, but no reply within --timeout
  std::string no_bus;          // not empty: no bus was used, and why
  std::string user_socket;     // without a bus: the user's socket asked
  // The databases whose changes the server's lists follow.
  struct Watched {
    std::string provider, database, how;
    std::uint64_t lists = 0, changes = 0;
    std::int64_t last_change_ms = 0;  // Unix time; 0: none yet
    std::string problem;              // why it is not watching now
  };
  std::vector<Watched> watched;
};

using bus::FindActivationFile;
using bus::ParseActivationFile;

// Asks the bus (--address, else the session bus). Throws Unreachable when
// the bus cannot be reached.
ServerStatus QueryStatus(const Options& options, const GetEnv& getenv);

std::string FormatStatusText(const ServerStatus& status);
// One JSON object on one line.
std::string FormatStatusJson(const ServerStatus& status);

// Prints the status; returns kExitOk when a server runs, kExitUnreachable
// when none does (registered or not).
int RunStatus(const Options& options, const GetEnv& getenv, Terminal& term);

}  // namespace tarnwick::cli
