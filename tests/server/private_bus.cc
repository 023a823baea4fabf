/*
 * Builds a disposable message bus for a test. The constructor writes a service file and a bus
 * configuration into a fresh temp folder, starts dbus-daemon on them, keeps the address and pid it
 * prints, and then fills a SQLite file. The stored address is what ServerPid connects to when it
 * asks who owns the service name. The destructor needs that answer, so the daemon is signalled
 * only after the question has been put.
 */
#include "tests/server/private_bus.h"

#include <signal.h>
#include <sqlite3.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tarnwick::testing {
namespace {

void Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is SQLite's own allocation, so it is copied before it is freed and the copy is
    // thrown.
    std::string message = err ? err : "sqlite error";
    sqlite3_free(err);
    throw std::runtime_error(message);
  }
}

}  // namespace

PrivateBus::PrivateBus() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-bus-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  std::filesystem::create_directories(dir_ + "/services");
  {
    // The inner scope closes the stream, so the text is written out before the daemon starts and
    // reads it.
    std::ofstream service(dir_ + "/services/Tarnwick.ADComboDB.service");
    service << "[D-BUS Service]\nName=Tarnwick.ADComboDB\nExec=" << TARNWICK_SERVER_PATH << "\n";
  }
  {
    std::ofstream conf(dir_ + "/bus.conf");
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n  <type>session</type>\n"
            "  <listen>unix:path=" << dir_ << "/bus</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <servicedir>" << dir_ << "/services</servicedir>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
            "</busconfig>\n";
  }
  // With --fork the launching process exits once the daemon is in the background, so the pipe can
  // be closed while the bus runs on. Both values go to stdout, address first, which fixes the
  // order of the two reads below.
  const std::string cmd = "dbus-daemon --config-file=" + dir_ + "/bus.conf --print-address=1 --print-pid=1 --fork";
  FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) throw std::runtime_error("cannot start dbus-daemon");
  char line[512];
  if (std::fgets(line, sizeof line, out)) address_ = line;
  if (std::fgets(line, sizeof line, out)) daemon_pid_ = static_cast<pid_t>(std::atoi(line));
  ::pclose(out);
  while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
  // If the daemon printed nothing, address_ is still empty and daemon_pid_ still 0.
  if (address_.empty() || daemon_pid_ <= 0) throw std::runtime_error("dbus-daemon gave no address");

  sqlite3* db = nullptr;
  if (sqlite3_open((dir_ + "/lookup.db").c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  Exec(db,
       "CREATE TABLE Countries(code TEXT, name TEXT);"
       "INSERT INTO Countries VALUES ('DE','Germany'),('FR','France'),('IT','Italy');"
       "CREATE TABLE Units(id INTEGER, label TEXT);"
       "INSERT INTO Units VALUES (1,'piece'),(2,'box');");
  sqlite3_close(db);
}

PrivateBus::~PrivateBus() {
  // Stop a server that may still run, then the daemon.
  if (const pid_t server = ServerPid(); server > 0) ::kill(server, SIGTERM);
  if (daemon_pid_ > 0) ::kill(daemon_pid_, SIGTERM);
  // The error_code overload reports a failure without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

pid_t PrivateBus::ServerPid() const {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return 0;
  sd_bus_set_address(bus, address_.c_str());
  sd_bus_set_bus_client(bus, 1);
  pid_t pid = 0;
  if (sd_bus_start(bus) >= 0) {
    sd_bus_creds* creds = nullptr;
    // With no owner for the name this fails and pid stays 0.
    if (sd_bus_get_name_creds(bus, "Tarnwick.ADComboDB", SD_BUS_CREDS_PID, &creds) >= 0) {
      sd_bus_creds_get_pid(creds, &pid);
      sd_bus_creds_unref(creds);
    }
  }
  sd_bus_flush_close_unref(bus);
  return pid;
}

bool PrivateBus::WaitForExit(pid_t pid) {
  for (int i = 0; i < 150; ++i) {
    // Signal 0 delivers nothing and only tests existence. EPERM would mean the process is still
    // there, and a zombie still counts as existing, so a child of the caller has to be reaped
    // before this returns true.
    if (::kill(pid, 0) < 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace tarnwick::testing
