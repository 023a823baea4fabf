// Reads the connection details that scripts/pg-test-cluster.sh writes to
// DIR/env.sh ("export KEY='value'" lines), for benchmarks that start their
// own throwaway cluster.
#pragma once

#include <fstream>
#include <map>
#include <string>

namespace tarnwick::bench {

inline std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
  std::map<std::string, std::string> env;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (!line.starts_with("export ") || eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '\'') v = v.substr(1, v.size() - 2);
    env[line.substr(7, eq - 7)] = v;
  }
  return env;
}

}  // namespace tarnwick::bench
