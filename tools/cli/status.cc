/*
 * Collects what can be learned about the server into one ServerStatus and renders it as text or
 * JSON. QueryStatus opens a client session and takes one of two paths: without a bus it probes the
 * user's socket, with one it asks the bus daemon for registration, owner and pid over a second
 * connection. Both paths end in AskServerInfo, which calls the server itself and then AskWatched.
 * The calls take their time limit from the session's one deadline, so a slow early step leaves
 * less for later ones. RunStatus prints the result and derives the exit status from the running
 * and answering flags.
 */
#include "tools/cli/status.h"

#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tarnwick/session.h"
#include "platform/base/automation_error.h"
#include "platform/bus/connection.h"
#include "platform/bus/direct_socket.h"
#include "platform/bus/errors.h"
#include "platform/bus/user_socket.h"
#include "platform/protocol/protocol.h"
#include "tools/cli/record_output.h"
#include "tools/cli/type_library.h"
#include "tools/cli/usage.h"

namespace tarnwick::cli {
namespace {

// Serves in AskBus both as the destination and as the interface, since the bus daemon uses the
// same string for the two.
constexpr const char* kDBusName = "org.freedesktop.DBus";
constexpr const char* kDBusPath = "/org/freedesktop/DBus";

// What is left of --timeout for one call, 10 s at most: a status is quick
// or tells that it is not.
std::chrono::microseconds CallLimit(const client::Session& s) {
  // The cap also applies when the session has no deadline. With 60 s left a call gets 10 s; with 3
  // s left it gets 3 s.
  std::chrono::microseconds limit = std::chrono::seconds(10);
  if (const auto deadline = s.Deadline()) {
    // Rounding up keeps a remainder of less than a microsecond at 1 instead of 0, so the test
    // below fires only once the deadline has really been reached.
    const auto left = std::chrono::ceil<std::chrono::microseconds>(*deadline - std::chrono::steady_clock::now());
    // Thrown before anything is sent. AskServerInfo and QueryUserSocket catch it and record a
    // server that is not answering, just as for a call that timed out.
    if (left <= std::chrono::microseconds::zero())
      throw AutomationError(hresult::kTimeout, source::kBus, "No reply in time: the time allowed has passed.");
    limit = std::min(limit, left);
  }
  return limit;
}

// A call to the bus daemon itself; its error is thrown.
bus::Message AskBus(client::Session& s, bus::BusConnection& bus, const char* member, const char* name = nullptr) {
  bus::Message call = bus::NewMethodCall(bus.get(), kDBusName, kDBusPath, kDBusName, member);
  // The argument is optional: ListActivatableNames is sent with an empty body, GetNameOwner with
  // one string.
  if (name) bus::Check(sd_bus_message_append(call.get(), "s", name), "building a call");
  return bus.Call(call, CallLimit(s));
}

// The databases the server watches; a server without the member watches none.
void AskWatched(client::Session& s, bus::BusConnection& conn, const char* destination, ServerStatus& st) {
  bus::Message reply;
  try {
    bus::Message call = bus::NewMethodCall(conn.get(), destination, protocol::kFactoryPath, protocol::kFactoryInterface,
                                           protocol::kWatchedDatabases.name);
    reply = conn.Call(call, CallLimit(s));
  } catch (const AutomationError& e) {
    // These three say something about the server as a whole, so they go up to AskServerInfo, which
    // turns them into the answering and running flags. Other call errors mean that this member
    // gave no answer, and the list stays empty.
    if (e.number() == hresult::kTimeout || e.number() == hresult::kServerUnavailable ||
        e.number() == hresult::kDisconnected)
      throw;
    return;
  }
  sd_bus_message* m = reply.get();
  // The signature must agree with the variables read below: three strings, two unsigned 64-bit
  // counts, a signed 64-bit time and a string. The read call is variadic, so a field of another
  // width in Watched would corrupt memory without a compile error.
  bus::Check(sd_bus_message_enter_container(m, 'a', "(sssttxs)"), "reading the watched databases");
  for (;;) {
    const char *provider = nullptr, *database = nullptr, *how = nullptr, *problem = nullptr;
    ServerStatus::Watched w;
    const int r = sd_bus_message_read(m, "(sssttxs)", &provider, &database, &how, &w.lists, &w.changes,
                                      &w.last_change_ms, &problem);
    // A negative result is an error and must be dealt with before the test for 0, which marks the
    // end of the array; a positive one means an entry was read.
    bus::Check(r, "reading the watched databases");
    if (r == 0) break;
    // The pointers refer to memory inside the reply, so the text is copied into the strings of w
    // before the message is released.
    w.provider = provider;
    w.database = database;
    w.how = how;
    w.problem = problem;
    st.watched.push_back(std::move(w));
  }
}

// ServerInfo of the server at `destination` on `conn` (null: a direct
// connection) into `st`; a server that does not answer in time is marked so.
void AskServerInfo(client::Session& s, bus::BusConnection& conn, const char* destination, ServerStatus& st) {
  try {
    bus::Message call = bus::NewMethodCall(conn.get(), destination, protocol::kFactoryPath, protocol::kFactoryInterface,
                                           protocol::kServerInfo.name);
    bus::Message reply = conn.Call(call, CallLimit(s));
    const char* version = nullptr;
    const char* direct = nullptr;
    std::uint32_t objects = 0;
    bus::Check(sd_bus_message_read(reply.get(), "sus", &version, &objects, &direct), "reading the server's status");
    // Stored before AskWatched runs, so version, object count and address survive if that second
    // call times out.
    st.version = version ? version : "";
    st.objects = objects;
    st.direct_address = direct ? direct : "";
    AskWatched(s, conn, destination, st);
  } catch (const AutomationError& e) {
    // A timeout leaves running set, giving "running, but not answering". An error with a number
    // not named in this handler changes neither flag: the server is then shown as running, with no
    // version or object count.
    if (e.number() == hresult::kTimeout) st.answering = false;
    // The server ended meanwhile, or is an older one without ServerInfo:
    // what the bus said stays true.
    if (e.number() == hresult::kServerUnavailable || e.number() == hresult::kDisconnected) st.running = false;
  }
}

// Without a bus: whether a server listens at the user's socket (asked
// without starting one) and what it says of itself.
void QueryUserSocket(client::Session& session, ServerStatus& st) {
  const bus::UserSocketPlace place = bus::UserSocketPlaceOf();
  // Set before connecting, so that the output can name the socket even when nobody listens there.
  st.user_socket = place.socket;
  bus::UniqueFd fd;
  try {
    fd = bus::ConnectDirect("unix:path=" + place.socket);
  } catch (const AutomationError& e) {
    if (e.number() == hresult::kServerUnavailable) return;  // nobody listens
    throw;
  }
  // Being able to connect is enough to call it running: the kernel completes a connect to a
  // listening Unix socket even while the process behind it is stopped.
  st.running = true;
  // The kernel supplies the peer's pid, so even a stuck server can be named. This has to happen
  // before fd is moved into the connection; if it fails, pid stays 0 and the text leaves it out.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) st.pid = static_cast<std::uint32_t>(cred.pid);
  // The handshake itself is an answer a stopped server never gives; it is
  // awaited within the time allowed before the call is made.
  EventLoop loop;
  std::shared_ptr<bus::BusConnection> conn;
  try {
    conn = bus::BusConnection::OpenPeer(loop, std::move(fd));
    // CallLimit may throw when the time is already used up; inside this try block that counts as
    // not answering instead of ending the command with an error.
    const auto limit = std::chrono::ceil<std::chrono::milliseconds>(CallLimit(session));
    // Waits for either outcome, a finished handshake or a closed connection, so a server that
    // exits does not cost the whole limit.
    loop.RunUntil([&] { return sd_bus_is_ready(conn->get()) > 0 || !conn->IsOpen(); }, limit);
  } catch (const AutomationError&) {
    st.answering = false;
    return;
  }
  // Still open means the time ran out during the handshake, so the server is not answering. Closed
  // means it is gone: running is cleared and answering keeps its value.
  if (sd_bus_is_ready(conn->get()) <= 0) {
    st.answering = conn->IsOpen() ? false : st.answering;
    if (!conn->IsOpen()) st.running = false;  // it ended meanwhile
    return;
  }
  // A peer connection has no bus names, hence the null destination.
  AskServerInfo(session, *conn, nullptr, st);
}

// Compares the text of each listed name with the server's well-known name. The loop reads on after
// a match and stops when a read returns 0 or less.
bool Activatable(client::Session& s, bus::BusConnection& bus) {
  bus::Message reply = AskBus(s, bus, "ListActivatableNames");
  sd_bus_message* m = reply.get();
  bus::Check(sd_bus_message_enter_container(m, 'a', "s"), "reading activatable names");
  const char* name = nullptr;
  bool found = false;
  while (sd_bus_message_read(m, "s", &name) > 0) found = found || std::string(name) == protocol::kBusName;
  return found;
}

// The running server's unique name, or empty when none owns the name.
std::string Owner(client::Session& s, bus::BusConnection& bus) {
  // An error from the call gives an empty owner, which QueryStatus takes as no server running and
  // returns what it has so far.
  try {
    bus::Message reply = AskBus(s, bus, "GetNameOwner", protocol::kBusName);
    const char* owner = nullptr;
    bus::Check(sd_bus_message_read(reply.get(), "s", &owner), "reading the name's owner");
    return owner ? owner : "";
  } catch (const AutomationError&) {
    return "";  // NameHasNoOwner: nobody runs (GetNameOwner never activates)
  }
}

// Lines values up at column 15: "  Running:" has 10 characters and gets 5 spaces, "  Registered:"
// has 13 and gets 2. A label that fills the column still gets one space.
std::string Field(const std::string& label, const std::string& value) {
  std::string line = "  " + label + ":";
  line.append(line.size() < 15 ? 15 - line.size() : 1, ' ');
  return line + value + "\n";
}

// Both arguments are evaluated before the call, even when the result is null. Callers must
// therefore pass an expression that is valid for absent data, which is why they guard st.file and
// use value_or for the object count.
std::string JsonOrNull(bool present, const std::string& json) { return present ? json : "null"; }


// A last change of 0 and an empty problem become null, so a script need not know those markers. An
// empty list gives "[]".
std::string WatchedJson(const std::vector<ServerStatus::Watched>& watched) {
  std::string out = "[";
  for (std::size_t i = 0; i < watched.size(); ++i) {
    const ServerStatus::Watched& w = watched[i];
    out += std::string(i ? "," : "") + "{\"provider\":" + JsonString(w.provider) + ",\"database\":" + JsonString(w.database) +
           ",\"how\":" + JsonString(w.how) + ",\"lists\":" + std::to_string(w.lists) +
           ",\"changes\":" + std::to_string(w.changes) +
           ",\"last_change\":" + JsonOrNull(w.last_change_ms != 0, JsonString(UtcTimestamp(w.last_change_ms))) +
           ",\"problem\":" + JsonOrNull(!w.problem.empty(), JsonString(w.problem)) + "}";
  }
  return out + "]";
}

}  // namespace

ServerStatus QueryStatus(const Options& o, const GetEnv& getenv) {
  ServerStatus st;
  // The address given as an option wins over the environment. With neither, st.bus stays empty and
  // the text shows "(the session bus)".
  if (!o.address.empty()) st.bus = o.address;
  else if (const char* a = getenv("DBUS_SESSION_BUS_ADDRESS")) st.bus = a;
  st.file = FindActivationFile(getenv);
  client::Session session = OpenSession(o);
  if (!session.HasBus()) {
    st.no_bus = session.NoBusReason();
    QueryUserSocket(session, st);
    return st;
  }
  // A connection of its own to the bus the session reached.
  EventLoop loop;
  const std::shared_ptr<bus::BusConnection> daemon =
      o.address.empty() ? bus::BusConnection::OpenSession(loop) : bus::BusConnection::OpenAddress(loop, o.address);
  st.activatable = Activatable(session, *daemon);
  // The pid query and the server's own calls all use this unique name, so they concern one and the
  // same process even if the well-known name changes hands in between.
  const std::string owner = Owner(session, *daemon);
  if (owner.empty()) return st;
  st.running = true;
  try {
    bus::Message reply = AskBus(session, *daemon, "GetConnectionUnixProcessID", owner.c_str());
    bus::Check(sd_bus_message_read(reply.get(), "u", &st.pid), "reading the server's pid");
  } catch (const AutomationError&) {
    st.pid = 0;  // a bus that will not tell; the rest still stands
  }
  AskServerInfo(session, *daemon, owner.c_str(), st);
  return st;
}

// Registration and running are reported separately, since either can hold without the other: a
// server started by hand may run unregistered, and a registered one may be idle. Optional lines
// are left out when their value is empty.
std::string FormatStatusText(const ServerStatus& st) {
  std::string out = std::string("tarnwick-server (") + protocol::kBusName + ")\n";
  if (!st.no_bus.empty()) {
    // No bus to ask: the activation file only says which server a client
    // starts.
    out += Field("Registered", st.file ? "yes, " + st.file->path.string() + " (without a bus: the server clients start)"
                                       : std::string("no (without a bus clients start $TARNWICK_SERVER, else the "
                                                     "installed tarnwick-server)"));
  } else if (st.activatable) {
    out += Field("Registered", st.file ? "yes, " + st.file->path.string()
                                       : std::string("yes (the bus can start it; no activation file under the "
                                                     "XDG data folders)"));
  } else if (st.file) {
    out += Field("Registered", "no: " + st.file->path.string() +
                                   " exists, but this bus does not know it (reload the bus, or register again)");
  } else {
    out += Field("Registered", "no");
  }
  if (st.file) {
    out += Field("Executable", st.file->exec);
    if (!st.file->systemd_service.empty()) out += Field("Unit", st.file->systemd_service);
  }
  const bool bus = st.no_bus.empty();
  // Tested before the plain running case, because such a server has running set as well.
  if (st.running && !st.answering) {
    out += Field("Running", "yes" + (st.pid ? ", pid " + std::to_string(st.pid) : std::string()) +
                                ", but not answering (no reply within the time allowed: stopped or stuck)");
  } else if (st.running) {
    out += Field("Running", "yes" + (st.pid ? ", pid " + std::to_string(st.pid) : std::string()));
    if (!st.version.empty()) out += Field("Version", st.version);
    if (!bus) out += Field("Transport", "the user's socket " + st.user_socket + " (no bus)");
    else
      out += Field("Transport", st.direct_address.empty()
                                    ? std::string("bus only (no client has opened the direct socket)")
                                    : "direct socket " + st.direct_address + ", and the bus");
    // Tests whether a count was received, not whether it is nonzero, so a server holding 0 objects
    // still gets its line.
    if (st.objects) out += Field("Objects", std::to_string(*st.objects));
    for (const ServerStatus::Watched& w : st.watched) {
      std::string line = w.provider + " " + w.database + " (" + w.how + "), " + std::to_string(w.lists) +
                         (w.lists == 1 ? " list" : " lists") + ", ";
      // The time decides, not the counter: while it is 0 the line reads "no change yet".
      line += w.last_change_ms ? std::to_string(w.changes) + " changes, the last at " + UtcTimestamp(w.last_change_ms)
                               : std::string("no change yet");
      if (!w.problem.empty()) line += "; not watching: " + w.problem;
      out += Field("Watching", line);
    }
  } else if (!bus) {
    out += Field("Running", "no (a client starts it at " + st.user_socket + " on its first request)");
  } else {
    out += Field("Running", "no" + std::string(st.activatable ? " (the bus starts it on the first request)" : ""));
  }
  if (bus) out += Field("Bus", st.bus.empty() ? "(the session bus)" : st.bus);
  else out += Field("Bus", "none: " + st.no_bus);
  return out;
}

// The set of keys is the same for every status, with null for what does not apply, so scripts can
// read a key without testing for it. Without a bus "registered" is false, as activatable is never
// set on that path.
std::string FormatStatusJson(const ServerStatus& st) {
  std::string out = "{\"registered\":" + std::string(st.activatable ? "true" : "false");
  out += ",\"activation_file\":" + JsonOrNull(st.file.has_value(), st.file ? JsonString(st.file->path.string()) : "");
  out += ",\"executable\":" + JsonOrNull(st.file.has_value(), st.file ? JsonString(st.file->exec) : "");
  out += ",\"running\":" + std::string(st.running ? "true" : "false");
  out += ",\"pid\":" + JsonOrNull(st.running && st.pid, std::to_string(st.pid));
  out += ",\"version\":" + JsonOrNull(st.running && !st.version.empty(), JsonString(st.version));
  out += ",\"answering\":" + JsonOrNull(st.running, st.answering ? "true" : "false");
  // Keeps "unknown" apart from "none": a server that did not answer gives null for "watching", one
  // that watches nothing gives [].
  const bool known = st.running && st.answering;
  // The missing bus is tested first, so a server at the user's socket is "socket" whatever direct
  // address it reports.
  out += ",\"transport\":" +
         JsonOrNull(known, JsonString(!st.no_bus.empty() ? "socket" : st.direct_address.empty() ? "bus" : "direct"));
  out += ",\"direct_address\":" + JsonOrNull(known && !st.direct_address.empty(), JsonString(st.direct_address));
  out += ",\"objects\":" + JsonOrNull(st.running && st.objects.has_value(), std::to_string(st.objects.value_or(0)));
  out += ",\"bus\":" + JsonOrNull(st.no_bus.empty(), JsonString(st.bus));
  out += ",\"user_socket\":" + JsonOrNull(!st.user_socket.empty(), JsonString(st.user_socket));
  out += ",\"watching\":" + JsonOrNull(known, WatchedJson(st.watched)) + "}\n";
  return out;
}

int RunStatus(const Options& o, const GetEnv& getenv, Terminal& term) {
  const ServerStatus st = QueryStatus(o, getenv);
  term.out << (o.format == Format::kJson ? FormatStatusJson(st) : FormatStatusText(st)) << std::flush;
  // Notes go to standard error, which leaves the JSON on standard output parseable. Without a bus
  // there is nothing to register with, so the hint is skipped.
  if (st.no_bus.empty() && !st.activatable) term.err << "tarnwick: " << RegisterHint() << std::flush;
  // Must come before the final return, which would otherwise report success for a stuck server
  // because running is true.
  if (st.running && !st.answering) {
    term.err << "tarnwick: the server (pid " << st.pid << ") is not answering\n" << std::flush;
    return kExitTimeout;
  }
  return st.running ? kExitOk : kExitUnreachable;
}

}  // namespace tarnwick::cli
