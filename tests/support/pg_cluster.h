// The throwaway PostgreSQL cluster of scripts/pg-test-cluster.sh, which
// writes its connection details to DIR/env.sh ("export KEY='value'" lines).
//
// PgCluster reads such a file: the tests get theirs from a CTest fixture
// that starts the cluster (the env var naming env.sh is set per folder);
// ThrowawayPgCluster starts one itself and stops it at the end, for
// benchmarks. Ownership: ThrowawayPgCluster owns the cluster in its folder.
// Single-threaded. No GTest (see require.h for skipping).
#pragma once

#include <map>
#include <string>

namespace tarnwick::testing {

// KEY -> value of the "export" lines of an env.sh file; empty when the file
// cannot be read.
std::map<std::string, std::string> ReadEnvFile(const std::string& path);

class PgCluster {
 public:
  // The cluster whose env.sh the environment variable `variable` names.
  static PgCluster FromEnv(const char* variable);
  explicit PgCluster(const std::string& env_file);

  // Empty when usable, otherwise why not.
  const std::string& why() const { return why_; }
  // TARNWICK_PG_SOCKET_DIR, _PORT, _DATABASE, _ADMIN, _USER, _PASSWORD.
  const std::string& Get(const std::string& key) const { return env_.at(key); }
  std::string ConnectionString() const;
  // The same as a postgresql:// URI (password included).
  std::string Uri() const;
  const std::string& password() const { return env_.at("TARNWICK_PG_PASSWORD"); }
  // Runs SQL as the administrator in the test database; true on success.
  bool Admin(const std::string& sql) const;
  // Stops the server keeping its data, and starts it again.
  bool Stop() const;
  bool Start() const;

 private:
  PgCluster() = default;
  void Load(const std::string& env_file);
  bool PgCtl(const std::string& action) const;
  std::map<std::string, std::string> env_;
  std::string why_;
};

// Starts a cluster in `dir` (created; short enough for a socket path) and
// stops it, removing what it made, in the destructor. Throws when it cannot
// start.
class ThrowawayPgCluster {
 public:
  explicit ThrowawayPgCluster(std::string dir);
  ThrowawayPgCluster(const ThrowawayPgCluster&) = delete;
  ThrowawayPgCluster& operator=(const ThrowawayPgCluster&) = delete;
  ~ThrowawayPgCluster();
  const PgCluster& cluster() const { return cluster_; }

 private:
  std::string dir_;
  PgCluster cluster_;
};

}  // namespace tarnwick::testing
