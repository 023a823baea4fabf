// tarnwick-server opens an SQLite file relative to its own working folder,
// which is not the user's. The CLI therefore makes the file of an SQLite
// connection string absolute, relative to the folder the command runs in,
// so that `tarnwick get -c 'Data Source=demo.db' ...` means ./demo.db.
// Other providers' strings, absolute paths and ":memory:" are returned
// unchanged. A value starting with "file:" is a file name like any other (the
// server never reads it as an SQLite URI), so it is made absolute too.
//
// Pure function; a malformed string throws AutomationError (whose text
// never repeats the string: it may hold a password).
#pragma once

#include <filesystem>
#include <string>

namespace tarnwick::cli {

std::string WithAbsoluteSqlitePath(const std::string& connect, const std::filesystem::path& cwd);

}  // namespace tarnwick::cli
