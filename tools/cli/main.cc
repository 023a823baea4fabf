// tarnwick: the command-line client of tarnwick-server. See usage.cc (or
// `tarnwick --help`) for the commands, formats and exit statuses; this file
// only dispatches and turns failures into messages and exit statuses.
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ios>
#include <iostream>
#include <string>
#include <vector>

#include "platform/base/automation_error.h"
#include "tools/cli/commands.h"
#include "tools/cli/options.h"
#include "tools/cli/status.h"
#include "tools/cli/usage.h"
#include "tools/table_format.h"
#include "tarnwick/version.h"

namespace {

using namespace tarnwick::cli;

// Standard output, buffered, remembering why a write failed (errno is
// long gone by the time the command ends).
class OutputBuffer : public std::streambuf {
 public:
  OutputBuffer() { setp(buffer_, buffer_ + sizeof buffer_); }
  int Error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    const char* p = pbase();
    while (p < pptr() && !error_) {
      const ssize_t n = ::write(STDOUT_FILENO, p, static_cast<std::size_t>(pptr() - p));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) error_ = n < 0 ? errno : EIO;
      else p += n;
    }
    setp(buffer_, buffer_ + sizeof buffer_);  // what failed is dropped
    return error_ ? -1 : 0;
  }

 private:
  char buffer_[8192];
  int error_ = 0;
};
OutputBuffer g_output;

// The bus's answer when no server owns the name and none may be started
// for it: nothing is registered on this bus.
bool NotRegistered(const tarnwick::AutomationError& e) {
  return e.number() == tarnwick::hresult::kServerUnavailable &&
         e.source() == "org.freedesktop.DBus.Error.ServiceUnknown";
}

int Report(const tarnwick::AutomationError& e) {
  const bool timeout = e.number() == tarnwick::hresult::kComboListTimeout || e.number() == tarnwick::hresult::kTimeout;
  std::cerr << "tarnwick: " << (timeout ? "timed out: " : "") << "error " << e.HexNumber() << " (" << e.source()
            << "): " << e.description() << "\n";
  if (NotRegistered(e)) {
    std::cerr << "tarnwick: " << RegisterHint();
  } else if (e.source() == "org.freedesktop.DBus.Error.Spawn.ExecFailed" ||
             e.source() == "org.freedesktop.DBus.Error.Spawn.ChildExited") {
    // Registered, but what the activation file names does not start (a
    // moved build folder, a removed package): `tarnwick status` shows it.
    std::cerr << "tarnwick: the registered tarnwick-server did not start; 'tarnwick status' shows which one is\n"
                 "registered. Register it again with 'tarnwick-server --regserver', or reinstall the package.\n";
  }
  if (timeout) return kExitTimeout;
  if (e.number() == tarnwick::hresult::kServerUnavailable || e.number() == tarnwick::hresult::kDisconnected) return kExitUnreachable;
  return kExitError;
}

int Run(const std::vector<std::string>& args) {
  const GetEnv getenv = [](const char* name) { return std::getenv(name); };
  Options options;
  try {
    options = ParseArguments(args);
    Terminal term{std::cout, std::cerr, STDIN_FILENO, isatty(STDERR_FILENO) == 1};
    switch (options.command) {
      case Command::kUsage:
        std::cerr << ShortUsage();
        return kExitUsage;
      case Command::kHelp:
        std::cout << UsageText();
        return kExitOk;
      case Command::kVersion:
        std::cout << "tarnwick (" TARNWICK_VERSION_TEXT ")\n";
        return kExitOk;
      case Command::kDescribe:
        return RunDescribe(options, getenv, term);
      case Command::kStatus:
        return RunStatus(options, getenv, term);
      case Command::kSample:
        return RunSample(options, term);
      case Command::kGet:
        return RunGet(options, ResolveConnectString(options, getenv), term);
      case Command::kRefresh:
        return RunRefresh(options, ResolveConnectString(options, getenv), term);
      case Command::kWatch:
        return RunWatch(options, ResolveConnectString(options, getenv), term);
    }
    return kExitOk;
  } catch (const UsageError& e) {
    std::cerr << "tarnwick: " << e.what() << "\n" << ShortUsage();
    return kExitUsage;
  } catch (const Unreachable& e) {
    std::cerr << "tarnwick: " << e.what() << "\n";
    return kExitUnreachable;
  } catch (const TimedOut& e) {
    std::cerr << "tarnwick: timed out: " << e.what() << "\n";
    return kExitTimeout;
  } catch (const tarnwick::AutomationError& e) {
    return Report(e);
  } catch (const std::exception& e) {
    std::cerr << "tarnwick: " << e.what() << "\n";
    return kExitError;
  }
}

// What could not be written is a failure, not a success with less output:
// a full disk, a closed descriptor (status 1, or the command's own
// failure when it had one).
int CheckOutput(int status) {
  std::cout.flush();
  const int error = g_output.Error();
  if (error || std::cout.fail()) {
    std::cerr << "tarnwick: writing standard output: " << (error ? std::strerror(error) : "failed") << "\n";
    return status == kExitOk ? kExitError : status;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::streambuf* const original = std::cout.rdbuf(&g_output);
  // The character set for the display width of text in tables (wcwidth):
  // the user's when it is UTF-8, else C.UTF-8; nothing else follows the
  // locale.
  tarnwick::UseUtf8Widths();
  const int status = CheckOutput(Run(std::vector<std::string>(argv, argv + argc)));
  // Given back before the statics end: the stream is flushed once more at exit.
  std::cout.rdbuf(original);
  return status;
}
