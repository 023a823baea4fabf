// PrivateBus: a throwaway session bus for one test: a dbus-daemon with its
// own configuration (a Unix socket in a temp folder, nothing on the
// network) and its own service folder, where Tarnwick.ADComboDB.service
// starts the tarnwick-server under test by activation. The destructor stops
// the daemon and removes the folder.
//
// Also: a small SQLite lookup database in the same folder, and helpers that
// ask the daemon about the server process.
#pragma once

#include <sys/types.h>

#include <string>

namespace tarnwick::testing {

class PrivateBus {
 public:
  PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus();

  const std::string& address() const { return address_; }
  const std::string& dir() const { return dir_; }
  // "Data Source=<dir>/lookup.db": Countries(code, name) with 3 rows and
  // Units(id, label) with 2 rows.
  std::string ConnectionString() const { return "Data Source=" + dir_ + "/lookup.db"; }

  // The pid owning Tarnwick.ADComboDB, or 0 when no server runs.
  pid_t ServerPid() const;
  // Waits (bounded, about 15 s at most) until `pid` has ended; true if so.
  static bool WaitForExit(pid_t pid);

 private:
  std::string dir_;
  std::string address_;
  pid_t daemon_pid_ = 0;
};

}  // namespace tarnwick::testing
