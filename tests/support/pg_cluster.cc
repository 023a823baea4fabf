/*
 * Gives tests access to a PostgreSQL cluster described by a file of export lines. Load parses that
 * file into env_ and records in why_ what is absent; the connection strings, Admin and PgCtl then
 * build their text from env_. Those lookups use at(), which throws for an absent key, so callers
 * check why() before anything else. ThrowawayPgCluster wraps the same reader around a cluster that
 * it starts and stops through a shell script.
 */
#include "tests/support/pg_cluster.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "tests/support/processes.h"

namespace tarnwick::testing {
namespace {

std::string PostgresBinDir() {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  // With the error_code a missing directory gives an empty loop instead of an exception, and the
  // caller gets an empty string.
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec))
    if (std::filesystem::exists(e.path() / "bin" / "pg_ctl")) found.push_back(e.path() / "bin");
  if (found.empty()) return {};
  // Compares the version folder as a number: as text "9.6" would sort after "16", while atoi gives
  // 9 and 16, so the newest major version ends up last.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::atoi(a.parent_path().filename().c_str()) < std::atoi(b.parent_path().filename().c_str());
  });
  return found.back().string();
}

}  // namespace

std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
  std::map<std::string, std::string> env;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    // A line that passes has its '=' at index 7 or later, because "export " fills the first seven
    // characters, so eq - 7 below cannot wrap around.
    if (!line.starts_with("export ") || eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    // For "export TARNWICK_PG_PORT='5433'" eq is 23, so the key is the 16 characters from index 7
    // and the value is 5433 without its quotes. A repeated key keeps its last value.
    env[line.substr(7, eq - 7)] = value;
  }
  return env;
}

PgCluster PgCluster::FromEnv(const char* variable) {
  const char* path = std::getenv(variable);
  if (path) return PgCluster(path);
  // This object has an empty env_, so only why() is of use on it.
  PgCluster missing;
  missing.why_ = std::string(variable) + " is not set (run through ctest)";
  return missing;
}

PgCluster::PgCluster(const std::string& env_file) { Load(env_file); }

void PgCluster::Load(const std::string& env_file) {
  env_ = ReadEnvFile(env_file);
  // Each absent key overwrites why_, so the last one in the list is reported. An unreadable file
  // gives an empty map and therefore names TARNWICK_PG_PASSWORD.
  for (const char* key : {"TARNWICK_PG_SOCKET_DIR", "TARNWICK_PG_PORT", "TARNWICK_PG_DATABASE", "TARNWICK_PG_ADMIN",
                          "TARNWICK_PG_USER", "TARNWICK_PG_PASSWORD"})
    if (!env_.count(key)) why_ = env_file + " lacks " + key;
}

std::string PgCluster::ConnectionString() const {
  return "Provider=PostgreSQL;Host=" + env_.at("TARNWICK_PG_SOCKET_DIR") + ";Port=" + env_.at("TARNWICK_PG_PORT") +
         ";Database=" + env_.at("TARNWICK_PG_DATABASE") + ";User ID=" + env_.at("TARNWICK_PG_USER") +
         ";Password='" + password() + "'";
}

std::string PgCluster::Uri() const {
  std::string host;
  // A slash would end the host part of the URI, so a socket folder such as /tmp/pg is written as
  // %2Ftmp%2Fpg.
  for (char c : env_.at("TARNWICK_PG_SOCKET_DIR")) host += c == '/' ? std::string("%2F") : std::string(1, c);
  return "postgresql://" + env_.at("TARNWICK_PG_USER") + ":" + password() + "@" + host + ":" +
         env_.at("TARNWICK_PG_PORT") + "/" + env_.at("TARNWICK_PG_DATABASE");
}

bool PgCluster::Admin(const std::string& sql) const {
  // The SQL arrives on psql's stdin, so it needs no shell quoting. ON_ERROR_STOP makes a failing
  // statement end psql with a nonzero status, which pclose hands back; without it psql would carry
  // on and report success.
  const std::string cmd = "psql -X -q -v ON_ERROR_STOP=1 -h '" + env_.at("TARNWICK_PG_SOCKET_DIR") + "' -p " +
                          env_.at("TARNWICK_PG_PORT") + " -U " + env_.at("TARNWICK_PG_ADMIN") + " -d " +
                          env_.at("TARNWICK_PG_DATABASE") + " >/dev/null";
  FILE* p = ::popen(cmd.c_str(), "w");
  if (!p) return false;
  std::fputs(sql.c_str(), p);
  return ::pclose(p) == 0;
}

bool PgCluster::PgCtl(const std::string& action) const {
  const std::string bin = PostgresBinDir();
  if (bin.empty()) return false;
  const std::string& dir = env_.at("TARNWICK_PG_SOCKET_DIR");
  // pg_ctl refuses to run as root, so root switches to the postgres user first.
  const std::string as_owner = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
  // -w makes pg_ctl wait, here up to 60 seconds, until the server is up or down, so callers can
  // rely on the new state when this returns true. A fast stop disconnects clients instead of
  // waiting for them.
  const std::string cmd = as_owner + bin + "/pg_ctl -D '" + dir + "/data' -l '" + dir + "/log' -w -t 60 " +
                          (action == "stop" ? "-m fast stop" : "start") + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

bool PgCluster::Stop() const { return PgCtl("stop"); }
bool PgCluster::Start() const { return PgCtl("start"); }

namespace {

std::string ClusterScript() { return std::string(TARNWICK_SCRIPTS_DIR) + "/pg-test-cluster.sh"; }

// Starts the cluster; the path of its env.sh.
std::string StartCluster(const std::string& dir) {
  if (RunProgram({ClusterScript(), "start", dir}) != 0) throw std::runtime_error("cannot start the PostgreSQL cluster");
  return dir + "/env.sh";
}

}  // namespace

// dir_ is declared before cluster_ in the class and so is initialised first; StartCluster(dir_)
// depends on that order.
ThrowawayPgCluster::ThrowawayPgCluster(std::string dir) : dir_(std::move(dir)), cluster_(StartCluster(dir_)) {
  if (!cluster_.why().empty()) {
    // The destructor does not run for an object whose constructor throws, so the running cluster
    // is stopped here.
    RunProgram({ClusterScript(), "stop", dir_});
    throw std::runtime_error(cluster_.why());
  }
}

ThrowawayPgCluster::~ThrowawayPgCluster() { RunProgram({ClusterScript(), "stop", dir_}); }

}  // namespace tarnwick::testing
