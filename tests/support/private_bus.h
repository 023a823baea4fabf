// PrivateBus: a throwaway session bus for a test or a benchmark, started by
// scripts/private-bus.sh (the tree's one bus configuration, shared with the
// Python tests): a dbus-daemon on a Unix socket in a fresh temp folder,
// nothing on the network.
//
// By default its service folder activates the tarnwick-server of this build
// as Tarnwick.ADComboDB, and the folder holds the small lookup database of
// sample_database.h. A bare bus ({.activate_server = false}) activates
// nothing and holds no database: a test starts the server itself and may
// kill the bus at any moment.
//
// Ownership: the object owns the daemon and the folder; the destructor stops
// a server still owning the name, then the daemon, and removes the folder.
// Single-threaded; every wait is bounded. No GTest: benchmarks link it too.
#pragma once

#include <sys/types.h>

#include <string>

namespace tarnwick::testing {

struct PrivateBusOptions {
  bool activate_server = true;
  // Not 0: the daemon's RLIMIT_NOFILE (soft and hard), so that a test can
  // reach what the daemon does at its descriptor limit quickly.
  unsigned long descriptor_limit = 0;
};

class PrivateBus {
 public:
  explicit PrivateBus(PrivateBusOptions options = {});
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus();

  const std::string& address() const { return address_; }
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return daemon_pid_; }
  // "Data Source=<dir>/lookup.db" (see CreateLookupDatabase); activating
  // buses only.
  std::string ConnectionString() const { return "Data Source=" + dir_ + "/lookup.db"; }

  // The pid owning Tarnwick.ADComboDB, or 0 when no server runs.
  pid_t ServerPid() const;
  // Ends the daemon at once (SIGKILL) and waits, bounded, until it has gone.
  void Kill();
  // Waits (bounded, about 15 s at most) until `pid` has ended; true if so.
  static bool WaitForExit(pid_t pid);

 private:
  std::string dir_;
  std::string address_;
  pid_t daemon_pid_ = 0;
};

}  // namespace tarnwick::testing
