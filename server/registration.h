// Self-registration of tarnwick-server with the session bus: the activation
// file dbus-1/services/Tarnwick.ADComboDB.service (Exec = the executable's
// absolute path) and the type library, one introspection XML file per
// interface, in dbus-1/interfaces/. Unregistration removes exactly those
// files. Both are idempotent; files are replaced atomically (written to a
// new uniquely named file, never through a link) with mode 0644, and the
// folders registration creates get 0755, whatever the umask.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::server {

// $XDG_DATA_HOME, else $HOME/.local/share. Throws AutomationError when
// neither gives an absolute path.
std::filesystem::path UserDataHome();

// Every file that registration writes below `data_home`.
std::vector<std::filesystem::path> RegistrationFiles(const std::filesystem::path& data_home);

// Writes the files. `executable` must be an absolute path made of plain
// characters (letters, digits, / . _ - +), so that it cannot change the
// meaning of the service file. With `names_systemd_unit` the service file
// also says SystemdService=kSystemdUserUnit: a bus run by a systemd user
// manager then starts the server as that unit, any other bus still runs
// Exec=. Throws AutomationError.
void WriteRegistration(const std::filesystem::path& data_home, const std::filesystem::path& executable,
                       bool names_systemd_unit = false);

// The systemd user unit of a system-wide installation, Type=dbus on the bus
// name, written by WriteSystemdUserUnit into `unit_dir` (e.g.
// /usr/lib/systemd/user) for `executable` (checked as above), 0644.
inline constexpr const char* kSystemdUserUnit = "tarnwick-server.service";
void WriteSystemdUserUnit(const std::filesystem::path& unit_dir, const std::filesystem::path& executable);
void RemoveRegistration(const std::filesystem::path& data_home);

// The absolute path of the running executable.
std::filesystem::path SelfExecutable();

}  // namespace tarnwick::server
