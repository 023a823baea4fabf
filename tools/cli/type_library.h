// The type library as tarnwick-server --regserver installs it: one D-Bus
// introspection XML file per interface in dbus-1/interfaces/, annotated
// with DISPIDs (Tarnwick.DispId), GUIDs, optional parameters and the
// library's name and version. This reads those files with expat and
// renders them for `tarnwick describe`.
//
// Files are local input and are treated as such: at most 1 MiB each,
// parsed by a real XML parser (no external entities are loaded), and
// anything unexpected is skipped rather than trusted.
//
// Value types and pure functions, apart from the file reading in
// ReadTypeLibrary. No threading concerns.
#pragma once

#include "platform/bus/activation_file.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::cli {

struct TypeArg {
  std::string name;
  std::string type;       // D-Bus signature
  std::string direction;  // "in" or "out"
  bool optional = false;
};

struct TypeMember {
  std::string name;
  std::optional<std::uint32_t> dispid;
  bool property_get = false;
  std::vector<TypeArg> args;
};

struct TypeInterface {
  std::string name;
  std::map<std::string, std::string> annotations;
  std::vector<TypeMember> members;
};

// Every <interface> of one introspection document. Throws
// std::runtime_error when the XML is malformed.
std::vector<TypeInterface> ParseIntrospection(const std::string& xml);

using bus::DataDirs;

// The folder holding the type library: $XDG_DATA_HOME (else
// ~/.local/share), then each of $XDG_DATA_DIRS (else /usr/local/share and
// /usr/share), each + /dbus-1/interfaces, the first that holds
// Tarnwick._ADComboDB.xml. `getenv` is passed in for testing.
std::optional<std::filesystem::path> FindTypeLibrary(const std::function<const char*(const char*)>& getenv);

// The Tarnwick.* interfaces of every Tarnwick.*.xml in `dir`, sorted by
// interface name. Throws
// std::runtime_error naming the file that cannot be read or parsed.
std::vector<TypeInterface> ReadTypeLibrary(const std::filesystem::path& dir);

// The text `tarnwick describe` prints.
std::string DescribeTypeLibrary(const std::vector<TypeInterface>& interfaces);

}  // namespace tarnwick::cli
