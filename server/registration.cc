#include "server/registration.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/base/automation_error.h"
#include "server/type_library.h"

namespace tarnwick::server {
namespace {

constexpr const char* kSource = "Tarnwick.Registration";

std::filesystem::path ServiceFile(const std::filesystem::path& data_home) {
  return data_home / "dbus-1" / "services" / (std::string(kBusName) + ".service");
}

std::filesystem::path InterfaceFile(const std::filesystem::path& data_home, const std::string& iface) {
  return data_home / "dbus-1" / "interfaces" / (iface + ".xml");
}

bool PlainPath(const std::string& s) {
  if (s.empty() || s[0] != '/') return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '.' || c == '_' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

void WriteAtomically(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) throw AutomationError(hresult::kFail, kSource, "Cannot create " + path.parent_path().string() + ": " + ec.message());
  const std::filesystem::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw AutomationError(hresult::kFail, kSource, "Cannot write " + tmp.string() + ".");
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) throw AutomationError(hresult::kFail, kSource, "Cannot replace " + path.string() + ": " + ec.message());
}

}  // namespace

std::filesystem::path UserDataHome() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') return x;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return std::filesystem::path(h) / ".local" / "share";
  throw AutomationError(hresult::kFail, kSource, "Neither XDG_DATA_HOME nor HOME is an absolute path.");
}

std::vector<std::filesystem::path> RegistrationFiles(const std::filesystem::path& data_home) {
  std::vector<std::filesystem::path> files{ServiceFile(data_home)};
  for (const std::string& iface : InterfaceNames()) files.push_back(InterfaceFile(data_home, iface));
  return files;
}

void WriteRegistration(const std::filesystem::path& data_home, const std::filesystem::path& executable) {
  if (!PlainPath(executable.string()))
    throw AutomationError(hresult::kInvalidArg, kSource,
                          "The server's path must be absolute and contain only letters, digits and / . _ - +.");
  WriteAtomically(ServiceFile(data_home), std::string("[D-BUS Service]\nName=") + kBusName +
                                              "\nExec=" + executable.string() + "\n");
  for (const std::string& iface : InterfaceNames())
    WriteAtomically(InterfaceFile(data_home, iface), InterfaceFileXml(iface));
}

void RemoveRegistration(const std::filesystem::path& data_home) {
  for (const auto& f : RegistrationFiles(data_home)) {
    std::error_code ec;
    std::filesystem::remove(f, ec);
    if (ec) throw AutomationError(hresult::kFail, kSource, "Cannot remove " + f.string() + ": " + ec.message());
  }
}

std::filesystem::path SelfExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw AutomationError(hresult::kFail, kSource, "Cannot find the server's own path: " + ec.message());
  return p;
}

}  // namespace tarnwick::server
