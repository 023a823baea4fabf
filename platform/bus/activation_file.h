// The activation file of the server's bus name, as a session bus reads it:
// where a registration (tarnwick-server --regserver, or the package) says
// the server's executable is. The bus starts the server from it; so does
// the client library where no bus exists (client/server_start.h).
//
// Pure functions over the environment given; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::bus {

using GetEnvFn = std::function<const char*(const char*)>;

// Where a session bus looks, in order: $XDG_DATA_HOME (else ~/.local/share),
// then each of $XDG_DATA_DIRS (else /usr/local/share and /usr/share);
// relative entries are skipped.
std::vector<std::filesystem::path> DataDirs(const GetEnvFn& getenv);

// A D-Bus service (activation) file for the server's bus name.
struct ActivationFile {
  std::filesystem::path path;
  std::string exec;             // Exec=
  std::string systemd_service;  // SystemdService=, may be empty
};

// Name=, Exec= and SystemdService= of a service file's text; nullopt when
// it is no [D-BUS Service] for `bus_name`.
std::optional<ActivationFile> ParseActivationFile(const std::string& text, const std::string& bus_name);

// The first Tarnwick.ADComboDB.service in dbus-1/services of DataDirs that
// names the server's bus name.
std::optional<ActivationFile> FindActivationFile(const GetEnvFn& getenv);

}  // namespace tarnwick::bus
