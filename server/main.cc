// tarnwick-server: serves ADComboDB objects on the session bus, or without
// one on the user's own socket.
//   tarnwick-server                 serve (normally started by bus activation)
//   tarnwick-server --address ADDR  serve on the bus daemon at ADDR
//   tarnwick-server --user-socket [--detach]
//                                   serve the user's well-known socket, without
//                                   a bus (how clients start it where no bus is)
//   --verbose (before the others, or TARNWICK_VERBOSE=1) also logs every
//   list that loads; start, exit and every failed load are always logged
//   to stderr, which the journal keeps for a systemd user service.
//   tarnwick-server --regserver     register with the session bus for this user
//   tarnwick-server --unregserver   remove that registration
//   tarnwick-server --version       print "Tarnwick 1.00"
//   tarnwick-server --help          the text below, which the man page is made from
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <malloc.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/base/automation_error.h"
#include "platform/base/descriptor_budget.h"
#include "platform/bus/connection.h"
#include "platform/bus/direct_socket.h"
#include "platform/bus/handles.h"
#include "platform/bus/user_socket.h"
#include "platform/data/query_limits.h"
#include "platform/loader/loader_pool.h"
#include "platform/log/logger.h"
#include "platform/loop/event_loop.h"
#include "server/registration.h"
#include "server/server.h"
#include "server/type_library.h"

namespace {

// The write end of the pipe the signal handler wakes the loop through.
int g_signal_pipe = -1;

// SIGTERM and SIGINT: every running load stops at once (each apartment
// waiting on a database loader kills it: StopAllLoads), then the loop sees
// the pipe and ends the server. Only
// async-signal-safe calls here.
extern "C" void OnStopSignal(int) {
  tarnwick::StopAllQueries();
  tarnwick::loader::StopAllLoads();
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe, &byte, 1);
  errno = saved;
}

// Descriptors kept for reading messages: four messages of the daemon's
// default maximum of 16 descriptors each (a quarter of a small limit at most).
constexpr std::uint64_t kDescriptorReserve = 64;
// The descriptor table made at start: every client (at most 256, about a
// dozen descriptors each: its socket or link, its loop's, its queues') and
// their record-set files, with room to spare, at 8 bytes a slot. Past it
// the table grows as it would have.
constexpr std::uint64_t kDescriptorTable = 16384;

int Usage() {
  std::cerr << "usage: tarnwick-server [--verbose] [--address ADDR | --user-socket [--detach]]\n"
               "       tarnwick-server --regserver | --unregserver | --help | --version\n";
  return 2;
}

// The build makes tarnwick-server(1) from this text (cmake/ManFromHelp.cmake):
// headings in capitals at the margin, everything else indented.
constexpr const char* kHelpText = R"(NAME
    tarnwick-server - the lookup-list cache of Tarnwick, on the D-Bus session bus

SYNOPSIS
    tarnwick-server [--verbose] [--address ADDRESS]
    tarnwick-server [--verbose] --user-socket [--detach]
    tarnwick-server --regserver | --unregserver
    tarnwick-server --help | --version

DESCRIPTION
    tarnwick-server serves ADComboDB objects under the well-known name
    Tarnwick.ADComboDB. Where a session bus exists, clients (the tarnwick
    command, the C++ library libtarnwick-client, the Python module
    tarnwick) do not start it themselves: the bus starts it on the first
    call, from the activation file Tarnwick.ADComboDB.service, and the
    server ends when its last object is released or its last client has
    left.

    Where no session bus exists (a container, an SSH login, CI), the
    clients start the server themselves with --user-socket --detach,
    and it serves them on a private socket of the user's instead: the
    same objects, events and errors, under the same rule of ending when
    its last object is released.

    Each client gets its own thread; each object loads its lists from
    SQLite, PostgreSQL or ODBC databases in the background and announces
    them with the DataSourceReady and Ready events. The database drivers
    run in loader processes of the server (tarnwick-loader, in the
    server's libexec folder), a few per database, each killed when it
    misses its list's deadline or its client goes away.

    Installed from the packages, the activation file names the systemd
    user unit tarnwick-server.service, so that under a systemd user
    session the server runs as that unit and its messages are in the
    journal (journalctl --user -u tarnwick-server). A bus without systemd
    starts the executable directly.

OPTIONS
    --verbose
        Also logs every list that loads. Start, exit and every failed
        load are always logged, to standard error. Must come first.
    --address ADDRESS
        Serves the bus daemon at ADDRESS (e.g. unix:path=/run/bus)
        instead of the session bus.
    --user-socket
        Serves no bus but the user's own socket,
        $XDG_RUNTIME_DIR/tarnwick/socket, or ${TMPDIR:-/tmp}/tarnwick.UID/socket
        when XDG_RUNTIME_DIR is unset. The folder must belong to the user
        and be closed to everyone else (mode 0700); it is made when
        missing, and refused otherwise. Only processes of the same user
        may connect. When another server already holds the socket, exits
        at once with status 0.
    --detach
        With --user-socket: once the socket listens, the server goes on
        in the background, in a session of its own, its standard error
        appended to server.log in the socket's folder (past 1 MiB the
        log becomes server.log.1 at the next start); the command
        itself exits with 0, or with 1 and the reason when the socket
        cannot be made.
    --regserver
        Registers this executable for the current user: writes the
        activation file to $XDG_DATA_HOME/dbus-1/services and the type
        library (the annotated introspection XML of each interface) to
        $XDG_DATA_HOME/dbus-1/interfaces. A registration there takes
        precedence over the system-wide one.
    --unregserver
        Removes exactly the files --regserver writes.
    -h, --help
        Prints this text.
    --version
        Prints the version.

ENVIRONMENT
    DBUS_STARTER_ADDRESS       the bus that started the server
    DBUS_SESSION_BUS_ADDRESS   the session bus otherwise
    XDG_DATA_HOME              where --regserver writes (default
                               ~/.local/share)
    XDG_RUNTIME_DIR, TMPDIR    where --user-socket listens
    TARNWICK_VERBOSE=1         the same as --verbose
    TARNWICK_MAX_LIST_ROWS, TARNWICK_MAX_LIST_BYTES,
    TARNWICK_MAX_LIST_NAME_BYTES, TARNWICK_MAX_TEXT_BYTES,
    TARNWICK_MAX_OBJECT_BYTES  limits of one list and one object
    TARNWICK_MAX_LOADERS, TARNWICK_MAX_LOADERS_PER_DATABASE,
    TARNWICK_LOADER_IDLE_MS, TARNWICK_LOADER_MEMORY_BYTES
                               the database loaders: how many, how long
                               an idle one stays, how far one may grow

FILES
    /usr/libexec/tarnwick/tarnwick-loader
    /usr/share/dbus-1/services/Tarnwick.ADComboDB.service
    /usr/share/dbus-1/interfaces/Tarnwick.*.xml
    /usr/lib/systemd/user/tarnwick-server.service

EXIT STATUS
    0   The server ended normally, or an option did its work.
    1   The bus could not be reached, the user's socket could not be
        made, or registration failed.
    2   The command line is wrong.

SEE ALSO
    tarnwick(1), dbus-daemon(1), journalctl(1)
)";

// Serves the bus at `address` (empty: the session bus), or the user's
// socket when `claim` holds it.
int Serve(const std::string& address, std::optional<tarnwick::bus::UserSocketClaim> claim, tarnwick::Logger& log) {
  // A client that vanishes mid-reply must not kill the server.
  std::signal(SIGPIPE, SIG_IGN);
  // A load's column buffers are large and short-lived (the rows end up in a
  // sealed file): a fixed mmap threshold makes the allocator return them to
  // the system when they are freed, instead of keeping them for later.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Folders of servers that were killed (SIGKILL, a crash) would stay
  // forever: nothing else ever removes them.
  tarnwick::bus::RemoveStaleDirectFolders();
  // The whole descriptor table the system allows, less a reserve that the
  // server's own work never takes: a message carrying descriptors must never
  // find the table full (platform/base/descriptor_budget.h). Before any
  // thread starts.
  tarnwick::KeepDescriptorReserve(kDescriptorReserve);
  // Grown now, before any client: growing it while clients are served
  // would stall every one of them at once (platform/base/descriptor_budget.h).
  tarnwick::GrowDescriptorTable(kDescriptorTable);
  tarnwick::EventLoop loop;
  std::unique_ptr<tarnwick::bus::BusConnection> bus;
  if (!claim) {
    bus = address.empty() ? tarnwick::bus::BusConnection::OpenSession(loop)
                          : tarnwick::bus::BusConnection::OpenAddress(loop, address);
  }
  // SIGTERM and SIGINT end the server in an orderly way (its socket and
  // folder removed), even while a query runs: a handler stops the queries
  // and wakes the loop through a pipe. (A signalfd would only be read once
  // the loop got back to it, after the query.)
  int pipe_fds[2] = {-1, -1};
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0)
    throw tarnwick::AutomationError(tarnwick::hresult::kFail, tarnwick::source::kServer, "Cannot create the signal pipe.");
  tarnwick::bus::UniqueFd signals(pipe_fds[0]);
  // The write end stays open until exit: the handler may run until then.
  g_signal_pipe = pipe_fds[1];
  struct sigaction action{};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  int status = 0;
  log.Write(tarnwick::Logger::Level::kNotice, std::string("started, ") + tarnwick::server::kVersionText + ", pid " +
                                                   std::to_string(::getpid()));
  int deepest = 0;
  {
    std::unique_ptr<tarnwick::server::Server> owned =
        claim ? std::make_unique<tarnwick::server::Server>(loop, std::move(*claim), log)
              : std::make_unique<tarnwick::server::Server>(loop, *bus, log);
    tarnwick::server::Server& server = *owned;
    loop.WatchFd(signals.get(), tarnwick::EventLoop::kReadable, [&server, &signals](int) {
      char buffer[64];
      while (::read(signals.get(), buffer, sizeof buffer) > 0) {
      }
      server.Stop();
    });
    // A signal that came before the loop was watching still ends it.
    if (tarnwick::AllQueriesStopped()) server.Stop();
    status = server.Run();
    deepest = server.DeepestNesting();
    loop.UnwatchFd(signals.get());
  }
  // For tests and diagnosis of the nesting bound (docs/reliability.md).
  if (tarnwick::EnvironmentFlag("TARNWICK_REPORT_NESTING"))
    log.Write(tarnwick::Logger::Level::kNotice, "deepest nesting " + std::to_string(deepest));
  log.Write(tarnwick::Logger::Level::kNotice, "exiting, status " + std::to_string(status));
  return status;
}

// Goes on in the background: the parent exits (its caller waits for that),
// the child leaves the caller's session and terminal, its standard input
// and output are /dev/null, its standard error appended to `log_path`.
// Only before any thread starts.
void Detach(const std::string& log_path) {
  const pid_t child = ::fork();
  if (child < 0)
    throw tarnwick::AutomationError(tarnwick::hresult::kFail, "Tarnwick.Server",
                                    std::string("Cannot go on in the background: ") + std::strerror(errno));
  if (child > 0) ::_exit(0);
  ::setsid();
  // One older log is kept, so that a long life of restarts cannot fill the
  // folder: past 1 MiB the log becomes server.log.1.
  struct stat st {};
  if (::stat(log_path.c_str(), &st) == 0 && st.st_size > (1 << 20))
    ::rename(log_path.c_str(), (log_path + ".1").c_str());
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
  }
  if (log >= 0 || null >= 0) ::dup2(log >= 0 ? log : null, STDERR_FILENO);
  if (log >= 0) ::close(log);
  if (null >= 0) ::close(null);
}

int ServeUserSocket(bool detach, tarnwick::Logger& log) {
  const tarnwick::bus::UserSocketPlace place = tarnwick::bus::PrepareUserSocketFolder();
  std::optional<tarnwick::bus::UserSocketClaim> claim = tarnwick::bus::UserSocketClaim::Take(place);
  if (!claim) {
    // Another server holds the socket (or is about to listen on it): the
    // client that started this one connects to that one.
    log.Write(tarnwick::Logger::Level::kNotice, "another server serves " + place.socket);
    return 0;
  }
  // The socket is bound and locked: the caller may go ahead as soon as
  // this process exits (its connects are refused for the moment the server
  // takes to listen, and retried).
  if (detach) Detach(place.log);
  claim->Listen();
  return Serve("", std::move(claim), log);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick::server;
  bool verbose = tarnwick::EnvironmentFlag("TARNWICK_VERBOSE");
  if (argc > 1 && std::strcmp(argv[1], "--verbose") == 0) {
    verbose = true;
    --argc;
    ++argv;
  }
  tarnwick::StderrLogger log("tarnwick-server", verbose);
  try {
    if (argc == 1) {
      // Started by bus activation: serve the bus that started us.
      const char* starter = std::getenv("DBUS_STARTER_ADDRESS");
      return Serve(starter ? starter : "", std::nullopt, log);
    }
    const std::string arg = argv[1];
    if ((arg == "--help" || arg == "-h") && argc == 2) {
      std::cout << kHelpText;
      return 0;
    }
    if (arg == "--version" && argc == 2) {
      std::cout << kVersionText << "\n";
      return 0;
    }
    if (arg == "--regserver" && argc == 2) {
      WriteRegistration(UserDataHome(), SelfExecutable());
      return 0;
    }
    if (arg == "--unregserver" && argc == 2) {
      RemoveRegistration(UserDataHome());
      return 0;
    }
    // Used by `cmake --install`: DATADIR, the installed executable and,
    // for a systemd user unit beside them, the unit folder.
    if (arg == "--write-registration" && (argc == 4 || argc == 5)) {
      if (argc == 5) WriteSystemdUserUnit(argv[4], argv[3]);
      WriteRegistration(argv[2], argv[3], argc == 5);
      return 0;
    }
    if (arg == "--address" && argc == 3) return Serve(argv[2], std::nullopt, log);
    if (arg == "--user-socket" && (argc == 2 || (argc == 3 && std::strcmp(argv[2], "--detach") == 0)))
      return ServeUserSocket(argc == 3, log);
    return Usage();
  } catch (const tarnwick::AutomationError& e) {
    log.Write(tarnwick::Logger::Level::kNotice, e.description() + " (" + e.HexNumber() + ")");
    return 1;
  } catch (const std::runtime_error& e) {
    log.Write(tarnwick::Logger::Level::kNotice, e.what());
    return 1;
  }
}
