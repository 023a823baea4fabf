// The contract between tarnwick-server and its clients, written once: the
// bus name, paths, every interface with its members (kind, DISPID, in and
// out arguments with D-Bus types, names and which may be left out), the
// GUIDs and the library's name and version.
//
// Everything else is driven from these tables: the server's dispatch table
// and its one check of every call (path, caller, member, signature;
// server/dispatch_table.h), Introspect and the installed interface XML, the
// late-bound GetIDsOfNames/Invoke, and the C++ client's calls. Adding a
// member is one entry here plus its row and handler in the server's table.
//
// Invariants: optional arguments are only trailing ones, so a call may leave
// out a suffix of the in-arguments and nothing else. DISPIDs are unique
// within an interface; 0 means "none".
//
// Constant data and pure functions only; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error_numbers.h"

namespace tarnwick::protocol {

inline constexpr const char* kBusName = kComboSource;  // the ProgID
inline constexpr const char* kFactoryPath = "/Tarnwick/ADComboDB";
inline constexpr const char* kObjectPathPrefix = "/Tarnwick/ADComboDB/";
inline constexpr const char* kSinkPathPrefix = "/Tarnwick/Client/Sink";

inline constexpr const char* kLibraryName = "Tarnwick";
inline constexpr const char* kLibraryVersion = "2.0";
inline constexpr const char* kLibraryGuid = "{C5C37632-BEC2-4FE3-8877-04F0BEEA11B7}";
inline constexpr const char* kClassGuid = "{CC588B4C-76A2-49ED-8F63-910567A96B2C}";
inline constexpr const char* kComboInterfaceGuid = "{9842894C-FA49-42C5-9843-14613A4FA0DF}";
inline constexpr const char* kEventsInterfaceGuid = "{6D652FDB-5FB1-42DD-9815-C47164910B79}";

inline constexpr const char* kFactoryInterface = "Tarnwick.ClassFactory";
inline constexpr const char* kComboInterface = "Tarnwick._ADComboDB";
inline constexpr const char* kDispatchInterface = "Tarnwick.Dispatch";
inline constexpr const char* kConnectionPointInterface = "Tarnwick.ConnectionPoint";
inline constexpr const char* kUnknownInterface = "Tarnwick.Unknown";
inline constexpr const char* kStateInterface = "Tarnwick.State";
inline constexpr const char* kEventsInterface = "Tarnwick.__ADComboDB";
// Opt-in news of failed load passes, which the events do not carry.
inline constexpr const char* kLoadStatusInterface = "Tarnwick.LoadStatus";
inline constexpr const char* kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";

// The standard errors for names the contract does not have, as generic
// D-Bus tools expect them (busctl, gdbus, dbus-send).
inline constexpr const char* kUnknownMethodError = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr const char* kUnknownInterfaceError = "org.freedesktop.DBus.Error.UnknownInterface";
inline constexpr const char* kUnknownObjectError = "org.freedesktop.DBus.Error.UnknownObject";

// Every failure travels as this D-Bus error, body (s description, i number,
// s source, s helpFile, u helpContext); numbers: platform/base/error_numbers.h.
inline constexpr const char* kAutomationErrorName = "Tarnwick.AutomationError";

// A record set travels as a slice of a sealed memory file: the file, the
// offset of its block (a multiple of the page size) and the block's size.
// An empty array is the null reference.
inline constexpr const char* kRecordsetType = "a(htt)";
inline constexpr const char* kRecordsetEntry = "(htt)";
inline constexpr const char* kRecordsetFields = "htt";

// Invoke's flags.
inline constexpr std::uint16_t kDispatchMethod = 1;
inline constexpr std::uint16_t kDispatchPropertyGet = 2;

struct Annotation {
  std::string_view name;
  std::string_view value;
};

struct Arg {
  std::string_view name;
  std::string_view type;  // one complete D-Bus type
  bool optional = false;  // may be left out (trailing arguments only)
  Annotation note = {};   // written into the XML when its name is set
};

enum class Kind {
  kMethod,
  kPropertyGet,  // a method on the bus; Invoke wants kDispatchPropertyGet
  kSignal,       // sent by the server; its arguments are `out`
};

// Names are C strings: they go to sd-bus as they are.
struct Member {
  const char* name;
  Kind kind = Kind::kMethod;
  std::int32_t dispid = 0;
  std::span<const Arg> in = {};
  std::span<const Arg> out = {};
};

struct Interface {
  const char* name;
  std::span<const Annotation> annotations;
  std::span<const Member* const> members;
  bool in_library = true;  // carries the library's name, version and GUID
};

// -- Members, named so that the server's handlers and the client's calls can
// refer to them. -------------------------------------------------------------
namespace args {
inline constexpr Arg kInit[] = {{"pDmy", "i"}};
inline constexpr Arg kAddComboList[] = {
    {"connectstring", "s"}, {"tableorquery", "s"}, {"columnvisible", "s"}, {"columnItemData", "s"},
    {"wherepart", "s", true, {"Tarnwick.Optional", "true"}},
};
inline constexpr Arg kRefresh[] = {{"tableorquery", "s", true, {"Tarnwick.Optional", "true"}}};
inline constexpr Arg kComboListIn[] = {{"tableorquery", "s"}};
inline constexpr Arg kRecordset[] = {
    {"recordset", kRecordsetType, false,
     {"Tarnwick.RecordsetFile", "(sealed memfd, offset, size); empty array is the null reference"}}};
inline constexpr Arg kObject[] = {{"object", "o"}};
inline constexpr Arg kAddress[] = {{"address", "s"}};
inline constexpr Arg kServerInfo[] = {{"version", "s"}, {"objects", "u"}, {"direct_address", "s"}};
inline constexpr Arg kWatched[] = {
    {"databases", "a(sssttxs)", false,
     {"Tarnwick.Fields", "provider, database, how, lists, changes, last change (Unix ms, 0: none), problem"}}};
inline constexpr Arg kNames[] = {{"names", "as"}};
inline constexpr Arg kDispIds[] = {{"dispids", "ai"}};
inline constexpr Arg kInvokeIn[] = {{"dispid", "i"}, {"flags", "q"}, {"args", "av"}, {"namedArgs", "ai"}};
inline constexpr Arg kInvokeOut[] = {{"result", "av"}};
inline constexpr Arg kSink[] = {{"sink", "o"}};
inline constexpr Arg kCookie[] = {{"cookie", "u"}};
inline constexpr Arg kState[] = {{"state", "h"}};
inline constexpr Arg kXml[] = {{"xml_data", "s"}};
inline constexpr Arg kListName[] = {{"name", "s"}};
inline constexpr Arg kEnable[] = {{"enable", "b"}};
inline constexpr Arg kLoadFailure[] = {{"name", "s"}, {"number", "i"}, {"source", "s"}, {"description", "s"}};
}  // namespace args

inline constexpr Member kCreateInstance{"CreateInstance", Kind::kMethod, 0, {}, args::kObject};
inline constexpr Member kDirectAddress{"DirectAddress", Kind::kMethod, 0, {}, args::kAddress};
// What `tarnwick status` reports of a running server without creating an
// object: its version text, how many objects live in it (every client,
// either transport), and its direct socket's address (empty until the
// first DirectAddress opened it).
inline constexpr Member kServerInfo{"ServerInfo", Kind::kMethod, 0, {}, args::kServerInfo};
// The databases the server watches for changes (lists registered with
// Refresh On Change or Refresh Interval): each by its provider and a name
// without secrets, how it is watched, how many lists follow it, how many
// changes it has seen and when the last came, and why it is not watching
// now (empty while it is).
inline constexpr Member kWatchedDatabases{"WatchedDatabases", Kind::kMethod, 0, {}, args::kWatched};

inline constexpr Member kInit{"Init", Kind::kMethod, 0x60030001, args::kInit};
inline constexpr Member kAddComboList{"AddComboList", Kind::kMethod, 0x60030003, args::kAddComboList};
inline constexpr Member kRefresh{"Refresh", Kind::kMethod, 0x60030005, args::kRefresh};
inline constexpr Member kComboList{"ComboList", Kind::kPropertyGet, 0x68030000, args::kComboListIn,
                                   args::kRecordset};

inline constexpr Member kGetIDsOfNames{"GetIDsOfNames", Kind::kMethod, 0, args::kNames, args::kDispIds};
inline constexpr Member kInvoke{"Invoke", Kind::kMethod, 0, args::kInvokeIn, args::kInvokeOut};
inline constexpr Member kAdvise{"Advise", Kind::kMethod, 0, args::kSink, args::kCookie};
inline constexpr Member kUnadvise{"Unadvise", Kind::kMethod, 0, args::kCookie};
inline constexpr Member kRelease{"Release"};
inline constexpr Member kStateFile{"StateFile", Kind::kMethod, 0, {}, args::kState};
inline constexpr Member kIntrospect{"Introspect", Kind::kMethod, 0, {}, args::kXml};

// Failed passes: after WatchLoadFailures(true) on an object, the server
// sends LoadFailed to the object's owner alone (on the bus addressed to its
// unique name) for each pass of that object that fails: the list being
// loaded (empty when the pass failed outside any list) and the error.
inline constexpr Member kWatchLoadFailures{"WatchLoadFailures", Kind::kMethod, 0, args::kEnable};
inline constexpr Member kLoadFailed{"LoadFailed", Kind::kSignal, 0, {}, args::kLoadFailure};

// Events: the server calls them on each advised sink.
inline constexpr Member kDataSourceReady{"DataSourceReady", Kind::kMethod, 1, args::kListName};
inline constexpr Member kReady{"Ready", Kind::kMethod, 2};

// -- Interfaces ----------------------------------------------------------------
namespace tables {
inline constexpr Annotation kFactoryNotes[] = {
    {"Tarnwick.ClassGuid", kClassGuid},
    {"Tarnwick.ProgId", kBusName},
    {"Tarnwick.DefaultInterface", kComboInterface},
    {"Tarnwick.DefaultSource", kEventsInterface},
};
inline constexpr Annotation kComboNotes[] = {{"Tarnwick.Guid", kComboInterfaceGuid}, {"Tarnwick.Kind", "dual"}};
inline constexpr Annotation kEventsNotes[] = {{"Tarnwick.Guid", kEventsInterfaceGuid}, {"Tarnwick.Kind", "source"}};
inline constexpr Annotation kConnectionPointNotes[] = {
    {"Tarnwick.SourceInterface", kEventsInterface},
    {"Tarnwick.SourceGuid", kEventsInterfaceGuid},
};

inline constexpr const Member* kFactoryMembers[] = {&kCreateInstance, &kDirectAddress, &kServerInfo, &kWatchedDatabases};
// In the order of the interface (the order GetIDsOfNames and the XML use).
inline constexpr const Member* kComboMembers[] = {&kInit, &kAddComboList, &kRefresh, &kComboList};
inline constexpr const Member* kDispatchMembers[] = {&kGetIDsOfNames, &kInvoke};
inline constexpr const Member* kConnectionPointMembers[] = {&kAdvise, &kUnadvise};
inline constexpr const Member* kUnknownMembers[] = {&kRelease};
inline constexpr const Member* kStateMembers[] = {&kStateFile};
inline constexpr const Member* kEventsMembers[] = {&kDataSourceReady, &kReady};
inline constexpr const Member* kIntrospectableMembers[] = {&kIntrospect};
inline constexpr const Member* kLoadStatusMembers[] = {&kWatchLoadFailures, &kLoadFailed};
}  // namespace tables

inline constexpr Interface kFactory{kFactoryInterface, tables::kFactoryNotes, tables::kFactoryMembers};
inline constexpr Interface kCombo{kComboInterface, tables::kComboNotes, tables::kComboMembers};
inline constexpr Interface kDispatch{kDispatchInterface, {}, tables::kDispatchMembers};
inline constexpr Interface kConnectionPoint{kConnectionPointInterface, tables::kConnectionPointNotes,
                                            tables::kConnectionPointMembers};
inline constexpr Interface kUnknown{kUnknownInterface, {}, tables::kUnknownMembers};
inline constexpr Interface kState{kStateInterface, {}, tables::kStateMembers};
inline constexpr Interface kEvents{kEventsInterface, tables::kEventsNotes, tables::kEventsMembers};
inline constexpr Interface kLoadStatus{kLoadStatusInterface, {}, tables::kLoadStatusMembers};
inline constexpr Interface kIntrospectable{kIntrospectableInterface, {}, tables::kIntrospectableMembers, false};

namespace tables {
// Every interface the server defines, in a fixed order (the installed XML).
inline constexpr const Interface* kDefined[] = {&kFactory, &kCombo,  &kDispatch, &kConnectionPoint,
                                                &kUnknown, &kState,  &kEvents,   &kLoadStatus};
// What the class object at kFactoryPath and each object answer to.
inline constexpr const Interface* kFactoryServes[] = {&kFactory, &kIntrospectable};
inline constexpr const Interface* kObjectServes[] = {&kCombo, &kDispatch,   &kConnectionPoint, &kUnknown,
                                                     &kState, &kLoadStatus, &kIntrospectable};
// What the paths above the class object ("/", "/Tarnwick") answer to: they
// lead introspecting tools down to it.
inline constexpr const Interface* kParentServes[] = {&kIntrospectable};
}  // namespace tables

inline constexpr std::span<const Interface* const> kDefinedInterfaces = tables::kDefined;
inline constexpr std::span<const Interface* const> kFactoryInterfaces = tables::kFactoryServes;
inline constexpr std::span<const Interface* const> kObjectInterfaces = tables::kObjectServes;
inline constexpr std::span<const Interface* const> kParentInterfaces = tables::kParentServes;

// For a path above the class object ("/", "/Tarnwick"), the name of the
// node below it on the way there ("Tarnwick", "ADComboDB"); empty for any
// other path.
constexpr std::string_view ChildOnTheWay(std::string_view path) {
  const std::string_view factory = kFactoryPath;
  std::string_view rest;
  if (path == "/") {
    rest = factory.substr(1);
  } else if (factory.size() > path.size() && factory.substr(0, path.size()) == path && factory[path.size()] == '/') {
    rest = factory.substr(path.size() + 1);
  } else {
    return {};
  }
  return rest.substr(0, rest.find('/'));
}
static_assert(ChildOnTheWay("/") == "Tarnwick" && ChildOnTheWay("/Tarnwick") == "ADComboDB");
static_assert(ChildOnTheWay("/Tarnwick/ADComboDB").empty() && ChildOnTheWay("/Tarn").empty());

// The member `member` of `interface` among `interfaces`; nullptr if none.
constexpr const Member* Find(std::span<const Interface* const> interfaces, std::string_view interface,
                             std::string_view member) {
  for (const Interface* i : interfaces) {
    if (std::string_view(i->name) != interface) continue;
    for (const Member* m : i->members)
      if (std::string_view(m->name) == member) return m;
  }
  return nullptr;
}

// The interface named `name` among `interfaces`; nullptr if none.
constexpr const Interface* FindIn(std::span<const Interface* const> interfaces, std::string_view name) {
  for (const Interface* i : interfaces)
    if (std::string_view(i->name) == name) return i;
  return nullptr;
}

// The interface named `name` among those the server defines; nullptr if none.
constexpr const Interface* FindInterface(std::string_view name) {
  for (const Interface* i : kDefinedInterfaces)
    if (std::string_view(i->name) == name) return i;
  if (std::string_view(kIntrospectable.name) == name) return &kIntrospectable;
  return nullptr;
}

// The D-Bus signature of a list of arguments (all of them).
inline std::string Signature(std::span<const Arg> list) {
  std::string s;
  for (const Arg& a : list) s += a.type;
  return s;
}

// Whether `signature` is what a call of `m` may carry: every in-argument, or
// all but a suffix of optional ones.
constexpr bool AcceptsSignature(const Member& m, std::string_view signature) {
  std::size_t at = 0;
  for (const Arg& a : m.in) {
    if (at == signature.size()) return a.optional;
    if (signature.substr(at, a.type.size()) != a.type) return false;
    at += a.type.size();
  }
  return at == signature.size();
}

// How many in-arguments a call with `signature` carries (AcceptsSignature true).
constexpr std::size_t ArgumentsIn(const Member& m, std::string_view signature) {
  std::size_t at = 0, n = 0;
  for (const Arg& a : m.in) {
    if (at == signature.size()) break;
    at += a.type.size();
    ++n;
  }
  return n;
}

// The invariants above, checked when the tables are compiled: optional
// arguments only at the end, DISPIDs unique within an interface.
constexpr bool WellFormed(const Interface& interface) {
  const auto& members = interface.members;
  for (std::size_t i = 0; i < members.size(); ++i) {
    bool optional = false;
    for (const Arg& a : members[i]->in) {
      if (optional && !a.optional) return false;
      optional = optional || a.optional;
    }
    // By position: a sanitizer build cannot compare addresses at compile time.
    for (std::size_t j = 0; j < members.size(); ++j)
      if (j != i && members[i]->dispid != 0 && members[j]->dispid == members[i]->dispid) return false;
  }
  return true;
}
static_assert([] {
  for (const Interface* i : kDefinedInterfaces)
    if (!WellFormed(*i)) return false;
  return true;
}());

}  // namespace tarnwick::protocol
