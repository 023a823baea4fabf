/*
 * Finds the D-Bus service file that declares the server's bus name. FindActivationFile walks the
 * roots from DataDirs in order, parses each file it can open and stops at the first whose Name=
 * matches, so an entry in the user's own data directory hides a system-wide one.
 */
#include "platform/bus/activation_file.h"

#include <fstream>
#include <sstream>

#include "platform/protocol/protocol.h"

namespace tarnwick::bus {

std::vector<std::filesystem::path> DataDirs(const GetEnvFn& getenv) {
  std::vector<std::filesystem::path> roots;
  // A relative XDG_DATA_HOME counts as unset and falls through to HOME.
  if (const char* x = getenv("XDG_DATA_HOME"); x && x[0] == '/') roots.emplace_back(x);
  else if (const char* h = getenv("HOME"); h && h[0] == '/') roots.push_back(std::filesystem::path(h) / ".local/share");
  std::string dirs = "/usr/local/share:/usr/share";
  if (const char* d = getenv("XDG_DATA_DIRS"); d && d[0]) dirs = d;
  std::stringstream ss(dirs);
  for (std::string dir; std::getline(ss, dir, ':');)
    if (!dir.empty() && dir[0] == '/') roots.emplace_back(dir);
  return roots;
}

std::optional<ActivationFile> ParseActivationFile(const std::string& text, const std::string& bus_name) {
  std::istringstream in(text);
  bool in_section = false;
  std::string name;
  ActivationFile f;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_section = line == "[D-BUS Service]";
      continue;
    }
    if (!in_section) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Split at the first '=', so "Exec=/bin/env A=1" keeps "/bin/env A=1". Spaces around '=' are
    // not trimmed: "Name =x" has the key "Name " and is ignored. Of a repeated key the last value
    // wins.
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "Name") name = value;
    else if (key == "Exec") f.exec = value;
    else if (key == "SystemdService") f.systemd_service = value;
  }
  // Without a Name= line, name is still empty here and matches no real bus name.
  if (name != bus_name) return std::nullopt;
  return f;
}

std::optional<ActivationFile> FindActivationFile(const GetEnvFn& getenv) {
  const std::string file_name = std::string(protocol::kBusName) + ".service";
  for (const auto& root : DataDirs(getenv)) {
    const auto path = root / "dbus-1" / "services" / file_name;
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    if (auto f = ParseActivationFile(text.str(), protocol::kBusName)) {
      f->path = path;
      return f;
    }
  }
  return std::nullopt;
}

}  // namespace tarnwick::bus
