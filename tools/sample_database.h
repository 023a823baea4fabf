// Creates the sample lookup database used by the demo and the examples: a
// few small tables (Articles, Countries, Units) in an SQLite file. Replaces
// the file if it exists. Throws std::runtime_error on failure.
#pragma once

#include <string>

namespace tarnwick {

void CreateSampleDatabase(const std::string& path);

}  // namespace tarnwick
