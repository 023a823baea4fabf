// The four commands of the tarnwick tool (get, refresh, watch, describe)
// on the C++ client library, and what they share: resolving the
// connection string, timestamps for events and the progress line.
//
// Each Run* function returns the exit status for a normal end and throws
// AutomationError (from the server or the bus; the server's ComboList
// timeout among them), TimedOut, Unreachable, UsageError or std::runtime_error for the
// caller to report (see main.cc). Output goes
// to the streams in Terminal; nothing is kept between calls. One thread.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>

#include "tarnwick/session.h"
#include "tools/cli/options.h"

namespace tarnwick::cli {

// The process's standard streams and what they are connected to.
struct Terminal {
  std::ostream& out;
  std::ostream& err;
  int in_fd = 0;
  bool err_is_tty = false;
};

// A wait for events ended by --timeout; what() says what did not happen.
class TimedOut : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bus cannot be reached at all.
class Unreachable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using GetEnv = std::function<const char*(const char*)>;

// -c, else --connect-file (first line; "-" = standard input), else
// $TARNWICK_CONNECT. Throws UsageError when there is none or the file
// cannot be read.
std::string ResolveConnectString(const Options& options, const GetEnv& getenv);

// A session on --address (else the session bus) whose calls all end by
// --timeout from now. Throws Unreachable when the bus cannot be reached.
client::Session OpenSession(const Options& options);

// "2026-01-31T12:00:00.123Z" for the current time.
std::string UtcTimestamp();
// The same for a time given in Unix milliseconds.
std::string UtcTimestamp(std::int64_t unix_ms);

int RunGet(const Options& options, const std::string& connect, Terminal& term);
int RunRefresh(const Options& options, const std::string& connect, Terminal& term);
int RunWatch(const Options& options, const std::string& connect, Terminal& term);
int RunDescribe(const Options& options, const GetEnv& getenv, Terminal& term);
// `sample FILE`: the sample database (tools/sample_database.h) in a new
// SQLite file; an existing file is left alone (status 1).
int RunSample(const Options& options, Terminal& term);

}  // namespace tarnwick::cli
