#include "server/registration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/base/automation_error.h"
#include "platform/ipc/unique_fd.h"
#include "server/type_library.h"

namespace tarnwick::server {
namespace {

constexpr const char* kSource = source::kRegistration;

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

[[noreturn]] void Fail(const std::string& what, const std::filesystem::path& path, int error) {
  throw AutomationError(hresult::kFail, kSource,
                        what + " " + path.string() + ": " + std::generic_category().message(error) + ".");
}

// Creates the missing folders of `dir` as 0755 whatever the umask: the bus
// reads the files below them, and a folder others may write lets them swap
// the service file.
void CreateFolders(const std::filesystem::path& dir) {
  std::filesystem::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    if (::mkdir(so_far.c_str(), 0755) == 0) {
      if (::chmod(so_far.c_str(), 0755) != 0) Fail("Cannot set the mode of", so_far, errno);
    } else if (errno != EEXIST) {
      Fail("Cannot create", so_far, errno);
    }
  }
}

// Writes `text` to a new file of a unique name in the target folder (created
// exclusively, so a link planted there is never followed), fixes its mode to
// 0644 and renames it over `path`; a link at `path` itself is replaced, not
// followed.
void WriteAtomically(const std::filesystem::path& path, const std::string& text) {
  CreateFolders(path.parent_path());
  std::string tmp = path.string() + ".XXXXXX";
  bus::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC | O_NOFOLLOW));
  if (!fd) Fail("Cannot create a file beside", path, errno);
  struct Cleanup {  // the temporary file goes unless it was renamed into place
    const std::string* name;
    ~Cleanup() { if (name) ::unlink(name->c_str()); }
  } cleanup{&tmp};
  if (::fchmod(fd.get(), 0644) != 0) Fail("Cannot set the mode of", tmp, errno);
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("Cannot write", tmp, errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) Fail("Cannot write", tmp, errno);
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) Fail("Cannot replace", path, errno);
  cleanup.name = nullptr;
}

void CheckExecutable(const std::filesystem::path& executable) {
  if (!PlainPath(executable.string()))
    throw AutomationError(hresult::kInvalidArg, kSource,
                          "The server's path must be absolute and contain only letters, digits and / . _ - +.");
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

void WriteRegistration(const std::filesystem::path& data_home, const std::filesystem::path& executable,
                       bool names_systemd_unit) {
  CheckExecutable(executable);
  std::string service = std::string("[D-BUS Service]\nName=") + kBusName + "\nExec=" + executable.string() + "\n";
  if (names_systemd_unit) service += std::string("SystemdService=") + kSystemdUserUnit + "\n";
  WriteAtomically(ServiceFile(data_home), service);
  for (const std::string& iface : InterfaceNames())
    WriteAtomically(InterfaceFile(data_home, iface), InterfaceFileXml(iface));
}

void WriteSystemdUserUnit(const std::filesystem::path& unit_dir, const std::filesystem::path& executable) {
  CheckExecutable(executable);
  // No [Install] section: nothing enables the unit, the bus starts it. The
  // server ends by itself once its last client has gone.
  WriteAtomically(unit_dir / kSystemdUserUnit,
                  std::string("[Unit]\n"
                              "Description=Tarnwick lookup-list cache\n"
                              "Documentation=man:tarnwick-server(1)\n"
                              "\n"
                              "[Service]\n"
                              "Type=dbus\n"
                              "BusName=") +
                      kBusName + "\nExecStart=" + executable.string() + "\n");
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
