/*
 * Runs a private message bus through a shell script and keeps its address, daemon pid and folder.
 * The options decide whether the script is given a server to activate and whether a lookup
 * database is made. ServerPid asks the daemon over a connection of its own, so it can answer only
 * while the daemon lives. A daemon_pid_ of 0 means that there is no daemon left to ask or signal,
 * and both Kill and the destructor go by it.
 */
#include "tests/support/private_bus.h"

#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/protocol/protocol.h"
#include "tests/support/processes.h"
#include "tests/support/sample_database.h"

namespace tarnwick::testing {
namespace {

// Single quotes for /bin/sh; the paths are ours (mkdtemp, the build tree)
// but may hold blanks.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  // A single quote cannot appear inside single quotes, so it closes the string, adds an escaped
  // quote and reopens it: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

PrivateBus::PrivateBus(PrivateBusOptions options) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-bus-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  std::string cmd = Quoted(std::string(TARNWICK_SCRIPTS_DIR) + "/private-bus.sh") + " " + Quoted(dir_);
  if (options.activate_server) cmd += " " + Quoted(TARNWICK_SERVER_PATH);
  if (options.descriptor_limit) {
    const std::string n = std::to_string(options.descriptor_limit);
    // Resource limits pass to child processes, so setting soft and hard limits on the script sets
    // them for the daemon it launches.
    cmd = "prlimit --nofile=" + n + ":" + n + " " + cmd;
  }
  FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) throw std::runtime_error("cannot run private-bus.sh");
  char line[512];
  if (std::fgets(line, sizeof line, out)) address_ = line;
  if (std::fgets(line, sizeof line, out)) daemon_pid_ = static_cast<pid_t>(std::atoi(line));
  ::pclose(out);
  while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
  // A throwing constructor gets no destructor call, so the folder is removed here.
  if (address_.empty() || daemon_pid_ <= 0) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw std::runtime_error("dbus-daemon gave no address");
  }
  if (options.activate_server) CreateLookupDatabase(dir_ + "/lookup.db");
}

PrivateBus::~PrivateBus() {
  // Stop a server that may still run, then the daemon.
  if (daemon_pid_ > 0) {
    if (const pid_t server = ServerPid(); server > 0) ::kill(server, SIGTERM);
    ::kill(daemon_pid_, SIGTERM);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void PrivateBus::Kill() {
  if (daemon_pid_ <= 0) return;
  ::kill(daemon_pid_, SIGKILL);
  // Waiting lets a caller count on the bus being gone, though after ten seconds this carries on
  // regardless.
  Ended(daemon_pid_, std::chrono::seconds(10));
  // Makes a second Kill do nothing and keeps the destructor from signalling a pid that may by then
  // belong to another process.
  daemon_pid_ = 0;
}

pid_t PrivateBus::ServerPid() const {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return 0;
  sd_bus_set_address(bus, address_.c_str());
  // Marks the connection as one to a bus daemon, so that it starts with the Hello call the daemon
  // expects.
  sd_bus_set_bus_client(bus, 1);
  pid_t pid = 0;
  if (sd_bus_start(bus) >= 0) {
    sd_bus_creds* creds = nullptr;
    if (sd_bus_get_name_creds(bus, protocol::kBusName, SD_BUS_CREDS_PID, &creds) >= 0) {
      sd_bus_creds_get_pid(creds, &pid);
      sd_bus_creds_unref(creds);
    }
  }
  // Reached after a failed start too, so the connection is released on each path.
  sd_bus_flush_close_unref(bus);
  return pid;
}

bool PrivateBus::WaitForExit(pid_t pid) {
  for (int i = 0; i < 150; ++i) {
    if (::kill(pid, 0) < 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace tarnwick::testing
