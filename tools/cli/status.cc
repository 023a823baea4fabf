/*
 * Reports whether the server is registered with the bus and whether it is running. QueryStatus
 * collects the facts in order: the activation file on disk, then the bus daemon's answers, then
 * the server's own, asked for only when the name has an owner. They meet in one ServerStatus, from
 * which the text and JSON formatters work without touching the bus again. RunStatus prints the
 * result and turns it into the exit status.
 */
#include "tools/cli/status.h"

#include <fstream>
#include <sstream>

#include "client/session.h"
#include "platform/base/automation_error.h"
#include "platform/bus/connection.h"
#include "platform/bus/errors.h"
#include "platform/protocol/protocol.h"
#include "tools/cli/record_output.h"
#include "tools/cli/type_library.h"
#include "tools/cli/usage.h"

namespace tarnwick::cli {
namespace {

constexpr const char* kDBusName = "org.freedesktop.DBus";
constexpr const char* kDBusPath = "/org/freedesktop/DBus";

// A call to the bus daemon itself; its error is thrown.
bus::Message AskBus(client::internal::Session& s, const char* member, const char* name = nullptr) {
  bus::BusConnection& bus = s.DaemonBus();
  bus::Message call = bus::NewMethodCall(bus.get(), kDBusName, kDBusPath, kDBusName, member);
  // Without a name the call goes out with no arguments, as ListActivatableNames expects.
  if (name) bus::Check(sd_bus_message_append(call.get(), "s", name), "building a call");
  return bus.Call(call, std::chrono::seconds(10));
}

// Asks the bus what it can start, which may differ from what the files on disk suggest;
// FormatStatusText explains the mismatch.
bool Activatable(client::internal::Session& s) {
  bus::Message reply = AskBus(s, "ListActivatableNames");
  sd_bus_message* m = reply.get();
  bus::Check(sd_bus_message_enter_container(m, 'a', "s"), "reading activatable names");
  const char* name = nullptr;
  // The read returns 0 at the end of the array, which ends the loop. `name` points into the reply,
  // so it is compared at once and not kept.
  bool found = false;
  while (sd_bus_message_read(m, "s", &name) > 0) found = found || std::string(name) == protocol::kBusName;
  return found;
}

// The running server's unique name, or empty when none owns the name.
std::string Owner(client::internal::Session& s) {
  try {
    bus::Message reply = AskBus(s, "GetNameOwner", protocol::kBusName);
    const char* owner = nullptr;
    bus::Check(sd_bus_message_read(reply.get(), "s", &owner), "reading the name's owner");
    // `owner` points into the reply; the returned string is a copy that outlives it.
    return owner ? owner : "";
  } catch (const AutomationError&) {
    return "";  // NameHasNoOwner: nobody runs (GetNameOwner never activates)
  }
}

// Values line up at column 15: "  Bus:" is 6 characters and gets 9 spaces. A label too long for
// that still gets one space.
std::string Field(const std::string& label, const std::string& value) {
  std::string line = "  " + label + ":";
  line.append(line.size() < 15 ? 15 - line.size() : 1, ' ');
  return line + value + "\n";
}

// `json` must already be formatted JSON. It is evaluated even when `present` is false, so callers
// have to guard access to optional values themselves.
std::string JsonOrNull(bool present, const std::string& json) { return present ? json : "null"; }

}  // namespace

// Returns nothing unless the section's Name equals `bus_name`, whatever the file is called. When a
// key is repeated, its last value counts.
std::optional<ActivationFile> ParseActivationFile(const std::string& text, const std::string& bus_name) {
  std::istringstream in(text);
  bool in_section = false;
  std::string name;
  ActivationFile f;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Any other section header switches this off again, so keys of foreign sections are ignored.
      in_section = line == "[D-BUS Service]";
      continue;
    }
    if (!in_section) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Split at the first '=' only, so an Exec line may hold further ones, as in --mode=x.
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "Name") name = value;
    else if (key == "Exec") f.exec = value;
    else if (key == "SystemdService") f.systemd_service = value;
  }
  if (name != bus_name) return std::nullopt;
  return f;
}

// The first match in the order of DataDirs wins. A file that cannot be opened or names another
// service is passed over, and the search goes on.
std::optional<ActivationFile> FindActivationFile(const GetEnv& getenv) {
  const std::string file_name = std::string(protocol::kBusName) + ".service";
  for (const auto& root : DataDirs(getenv)) {
    const auto path = root / "dbus-1" / "services" / file_name;
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    if (auto f = ParseActivationFile(text.str(), protocol::kBusName)) {
      // The parser sees only text, so the path is added here.
      f->path = path;
      return f;
    }
  }
  return std::nullopt;
}

// An AutomationError from listing the activatable names reaches the caller. Once an owner is
// known, failures of the later questions are absorbed, and what was learned before them is kept.
ServerStatus QueryStatus(const Options& o, const GetEnv& getenv) {
  ServerStatus st;
  // Kept for display only; OpenSession makes its own choice of bus from `o`.
  if (!o.address.empty()) st.bus = o.address;
  else if (const char* a = getenv("DBUS_SESSION_BUS_ADDRESS")) st.bus = a;
  st.file = FindActivationFile(getenv);
  client::internal::Session session = OpenSession(o);
  st.activatable = Activatable(session);
  const std::string owner = Owner(session);
  if (owner.empty()) return st;
  st.running = true;
  try {
    // Asking about the unique name ties the pid to the owner just found, even if the well-known
    // name changes hands in between.
    bus::Message reply = AskBus(session, "GetConnectionUnixProcessID", owner.c_str());
    bus::Check(sd_bus_message_read(reply.get(), "u", &st.pid), "reading the server's pid");
  } catch (const AutomationError&) {
    st.pid = 0;  // a bus that will not tell; the rest still stands
  }
  try {
    bus::BusConnection& bus = session.DaemonBus();
    // Addressed to the unique name, because a call to the well-known name could make the bus start
    // a server merely to report its status.
    bus::Message call = bus::NewMethodCall(bus.get(), owner.c_str(), protocol::kFactoryPath,
                                           protocol::kFactoryInterface, protocol::kServerInfo.name);
    bus::Message reply = bus.Call(call, std::chrono::seconds(10));
    const char* version = nullptr;
    const char* direct = nullptr;
    std::uint32_t objects = 0;
    bus::Check(sd_bus_message_read(reply.get(), "sus", &version, &objects, &direct), "reading the server's status");
    // Stored only after the whole reply was read, so a failed read leaves `objects` unset rather
    // than 0.
    st.version = version ? version : "";
    st.objects = objects;
    st.direct_address = direct ? direct : "";
  } catch (const AutomationError& e) {
    // The server ended meanwhile, or is an older one without ServerInfo:
    // what the bus said stays true.
    if (e.number() == hresult::kServerUnavailable || e.number() == hresult::kDisconnected) st.running = false;
  }
  return st;
}

std::string FormatStatusText(const ServerStatus& st) {
  std::string out = std::string("tarnwick-server (") + protocol::kBusName + ")\n";
  // The bus's answer decides between yes and no; the file on disk only adds the path or the
  // reason.
  if (st.activatable) {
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
  if (st.running) {
    // A pid of 0 stands for unknown and is left out: "yes" instead of "yes, pid 4711".
    out += Field("Running", "yes" + (st.pid ? ", pid " + std::to_string(st.pid) : std::string()));
    if (!st.version.empty()) out += Field("Version", st.version);
    out += Field("Transport", st.direct_address.empty()
                                  ? std::string("bus only (no client has opened the direct socket)")
                                  : "direct socket " + st.direct_address + ", and the bus");
    // Tests whether a count is there, not its value, so a server with 0 objects still shows the
    // line.
    if (st.objects) out += Field("Objects", std::to_string(*st.objects));
  } else {
    out += Field("Running", "no" + std::string(st.activatable ? " (the bus starts it on the first request)" : ""));
  }
  out += Field("Bus", st.bus.empty() ? "(the session bus)" : st.bus);
  return out;
}

// The set of keys is the same in every state, with null for what is unknown, so a script can read
// a key without first checking that it exists.
std::string FormatStatusJson(const ServerStatus& st) {
  std::string out = "{\"registered\":" + std::string(st.activatable ? "true" : "false");
  out += ",\"activation_file\":" + JsonOrNull(st.file.has_value(), st.file ? JsonString(st.file->path.string()) : "");
  out += ",\"executable\":" + JsonOrNull(st.file.has_value(), st.file ? JsonString(st.file->exec) : "");
  out += ",\"running\":" + std::string(st.running ? "true" : "false");
  // QueryStatus can clear `running` after it has stored a pid, so the pid alone does not prove a
  // live server.
  out += ",\"pid\":" + JsonOrNull(st.running && st.pid, std::to_string(st.pid));
  out += ",\"version\":" + JsonOrNull(st.running && !st.version.empty(), JsonString(st.version));
  out += ",\"transport\":" +
         JsonOrNull(st.running, JsonString(st.direct_address.empty() ? "bus" : "direct"));
  out += ",\"direct_address\":" + JsonOrNull(st.running && !st.direct_address.empty(), JsonString(st.direct_address));
  // value_or is needed because this argument is evaluated even when no count exists.
  out += ",\"objects\":" + JsonOrNull(st.running && st.objects.has_value(), std::to_string(st.objects.value_or(0)));
  out += ",\"bus\":" + JsonString(st.bus) + "}\n";
  return out;
}

int RunStatus(const Options& o, const GetEnv& getenv, Terminal& term) {
  const ServerStatus st = QueryStatus(o, getenv);
  term.out << (o.format == Format::kJson ? FormatStatusJson(st) : FormatStatusText(st)) << std::flush;
  // The hint goes to the error stream, so that JSON on the output stream stays parsable.
  if (!st.activatable) term.err << "tarnwick: " << RegisterHint() << std::flush;
  // Only `running` decides: a server that is registered but idle yields kExitUnreachable, although
  // the bus could start it.
  return st.running ? kExitOk : kExitUnreachable;
}

}  // namespace tarnwick::cli
