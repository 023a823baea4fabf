/*
 * Decides what an incoming D-Bus call reaches and turns late-bound requests into typed argument
 * lists. CheckCall classifies the path with TargetOf, checks the owner, finds the member among the
 * interfaces that target serves, and hands back a row of the static route table, which names the
 * handler and where it runs. GetIDsOfNames and ResolveInvoke are the two halves of late binding:
 * the ids and parameter positions the first returns are what the second takes. The handlers marked
 * kRouter are defined here and answer from the CallHost they are given or from the contract alone.
 * Nothing here keeps state between calls, and refusals are thrown as AutomationError or
 * UnknownName.
 */
#include "server/dispatch_table.h"

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/base/utf8.h"
#include "platform/protocol/interface_xml.h"
#include "server/apartment.h"
#include "server/combo_object.h"
#include "server/object_directory.h"
#include "server/type_library.h"

#include "platform/base/automation_error.h"
#include "platform/base/ascii_case.h"
#include "platform/base/utf8.h"

namespace tarnwick::server {
namespace {

AutomationError Fail(std::int32_t number, std::string description) {
  return AutomationError(number, kDispatchSource, std::move(description));
}

// A caller's name as an error quotes it: at most 64 bytes, cut on a UTF-8
// boundary, so that a huge name cannot make a huge error.
std::string Quoted(const std::string& name) { return "'" + Utf8Shortened(name, 64) + "'"; }

// Builds the error without throwing it, so call sites write `throw Mismatch(p)`. It names the
// parameter but not the offending value.
AutomationError Mismatch(const ParamInfo& p) {
  return Fail(hresult::kTypeMismatch, "Type mismatch in parameter '" + std::string(p.name) + "'.");
}

// Converts an argument to its parameter's type the way automation coerces
// scalars: numbers to text and back; anything else is a type mismatch.
ResolvedArg Coerce(const ParamInfo& p, const ArgValue& v) {
  // Text parameters take a string unchanged or an integer as decimal digits, so 42 becomes "42". A
  // bool, a double or an OtherValue is a mismatch.
  if (p.type == "s") {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    throw Mismatch(p);
  }
  // Any parameter type other than "s" is handled as a 32-bit integer from here on. The value is
  // collected in 64 bits first, so that one range check at the end serves all the source types.
  std::int64_t n = 0;
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    n = *i;
  } else if (const auto* b = std::get_if<bool>(&v)) {
    // Automation's True is -1 with all bits set, not 1.
    n = *b ? -1 : 0;
  } else if (const auto* d = std::get_if<double>(&v)) {
    // Only whole, finite doubles convert: 3.0 gives 3, while 3.5 and NaN are mismatches. The
    // magnitude is bounded before the cast, because casting a double that does not fit the integer
    // type is undefined. 2147483648.0 itself passes here and is reported as an overflow by the
    // range check below.
    if (!std::isfinite(*d) || std::nearbyint(*d) != *d || std::fabs(*d) > 2147483648.0) throw Mismatch(p);
    n = static_cast<std::int64_t>(*d);
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    const auto* end = s->data() + s->size();
    const auto [ptr, ec] = std::from_chars(s->data(), end, n);
    // The whole text must be one decimal number: "-5" converts, but "", " 5", "+5" and "12a" do
    // not. Text too long for 64 bits sets `ec` and counts as a mismatch, whereas "3000000000"
    // parses and then fails the range check as an overflow.
    if (s->empty() || ec != std::errc() || ptr != end) throw Mismatch(p);
  } else {
    throw Mismatch(p);
  }
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
    throw Fail(hresult::kOverflow, "Overflow in parameter '" + std::string(p.name) + "'.");
  return static_cast<std::int32_t>(n);
}

}  // namespace

std::span<const MemberInfo* const> Members() { return protocol::kCombo.members; }

// Returns nullptr for an unknown id, which callers must test. ResolveInvoke turns it into
// kMemberNotFound.
const MemberInfo* FindMember(std::int32_t id) {
  for (const MemberInfo* m : Members())
    if (m->dispid == id) return m;
  return nullptr;
}

std::vector<std::int32_t> GetIDsOfNames(const std::vector<std::string>& names) {
  // Must come before names[0] is read below.
  if (names.empty()) throw Fail(hresult::kUnknownName, "No name given.");
  const MemberInfo* member = nullptr;
  for (const MemberInfo* m : Members())
    if (EqualsIgnoreCase(m->name, names[0])) member = m;
  if (!member) throw Fail(hresult::kUnknownName, "Unknown name " + Quoted(names[0]) + ".");
  std::vector<std::int32_t> ids{member->dispid};
  for (std::size_t i = 1; i < names.size(); ++i) {
    // Positions count from 0 within the member's own parameter list, the numbering ResolveInvoke
    // expects in named_positions. A name given twice yields its position twice here; it is
    // ResolveInvoke that refuses the duplicate.
    auto it = std::find_if(member->in.begin(), member->in.end(),
                           [&](const ParamInfo& p) { return EqualsIgnoreCase(p.name, names[i]); });
    if (it == member->in.end())
      throw Fail(hresult::kUnknownName, "Unknown parameter name " + Quoted(names[i]) + ".");
    ids.push_back(static_cast<std::int32_t>(it - member->in.begin()));
  }
  return ids;
}

ResolvedCall ResolveInvoke(std::int32_t id, std::uint16_t flags, const std::vector<ArgValue>& args,
                           const std::vector<std::int32_t>& named_positions) {
  const MemberInfo* member = FindMember(id);
  if (!member) throw Fail(hresult::kMemberNotFound, "Member not found.");
  // The flags must include the bit that fits the member's kind and nothing beyond the method and
  // property-get bits. A request with both bits set is therefore accepted for either kind, and one
  // with any other bit is refused.
  const std::uint16_t wanted = member->kind == protocol::Kind::kPropertyGet ? kDispatchPropertyGet : kDispatchMethod;
  if ((flags & wanted) == 0 || (flags & ~(kDispatchMethod | kDispatchPropertyGet)) != 0)
    throw Fail(hresult::kMemberNotFound, "Member not found for these invocation flags.");

  const std::size_t nparams = member->in.size();
  // Both tests protect what follows: the first keeps the unsigned subtraction below from wrapping
  // around, the second keeps the positional loop inside `slots`.
  if (named_positions.size() > args.size() || args.size() > nparams)
    throw Fail(hresult::kBadParamCount, "Invalid number of parameters.");
  const std::size_t npositional = args.size() - named_positions.size();

  // One slot per parameter, null while no argument has claimed it. The pointers refer into `args`,
  // which outlives them.
  std::vector<const ArgValue*> slots(nparams, nullptr);
  for (std::size_t i = 0; i < npositional; ++i) slots[i] = &args[i];
  for (std::size_t k = 0; k < named_positions.size(); ++k) {
    const std::int32_t pos = named_positions[k];
    // With three parameters, two arguments and named_positions {2}, args[0] fills slot 0, args[1]
    // fills slot 2, and slot 1 stays empty. The sign is tested before the cast, since a negative
    // position would become a huge index. A slot already filled means the parameter was given
    // twice, by position or by name.
    if (pos < 0 || static_cast<std::size_t>(pos) >= nparams || slots[static_cast<std::size_t>(pos)])
      throw Fail(hresult::kParamNotFound, "Parameter not found.");
    slots[static_cast<std::size_t>(pos)] = &args[npositional + k];
  }

  ResolvedCall call{member, {}};
  call.args.reserve(nparams);
  for (std::size_t i = 0; i < nparams; ++i) {
    const ParamInfo& p = member->in[i];
    if (!slots[i]) {
      if (!p.optional)
        throw Fail(hresult::kParamNotOptional, "Parameter '" + std::string(p.name) + "' is not optional.");
      // An omitted optional parameter still takes its place in the list, so that index i always
      // means parameter i for the handler.
      call.args.emplace_back(std::monostate{});
      continue;
    }
    call.args.push_back(Coerce(p, *slots[i]));
  }
  return call;
}

// Gives an empty string for an integer argument as well as for an omitted one, so a caller cannot
// tell omitted from empty here. An index past the parameter list makes at() throw.
std::string ResolvedCall::String(std::size_t i) const {
  if (const auto* s = std::get_if<std::string>(&args.at(i))) return *s;
  return {};
}

// Gives 0 when the argument was omitted or is text, so an explicit 0 looks the same as none.
std::int32_t ResolvedCall::Int32(std::size_t i) const {
  if (const auto* n = std::get_if<std::int32_t>(&args.at(i))) return *n;
  return 0;
}

AutomationError BadSignature(std::string_view signature, std::string_view member) {
  return AutomationError(hresult::kInvalidArg, kDispatchSource,
                         "Unexpected argument types (" + std::string(signature) + ") for " + std::string(member) + ".");
}

// -- The dispatch table --------------------------------------------------------
namespace {

using bus::Check;

bus::Message Document(sd_bus_message* call, const std::string& xml) {
  bus::Message r = bus::NewMethodReturn(call);
  Check(sd_bus_message_append(r.get(), "s", xml.c_str()), "building a reply");
  return r;
}

bus::Message ParentIntrospection(CallHost&, sd_bus_message* call) {
  // The reply depends on the path called: it lists the next path element on the way down to what
  // the server serves.
  const char* path = sd_bus_message_get_path(call);
  return Document(call, protocol::IntrospectionDocument(protocol::kParentInterfaces,
                                                        protocol::ChildOnTheWay(path ? path : "")));
}

bus::Message FactoryIntrospection(CallHost&, sd_bus_message* call) {
  return Document(call, protocol::IntrospectionDocument(protocol::kFactoryInterfaces));
}

bus::Message DirectAddress(CallHost& host, sd_bus_message* call) {
  // This may create the socket, unlike ServerInfo, which only reports the current address.
  const std::string address = host.OpenDirectAddress();
  bus::Message r = bus::NewMethodReturn(call);
  Check(sd_bus_message_append(r.get(), "s", address.c_str()), "building a reply");
  return r;
}

bus::Message ServerInfo(CallHost& host, sd_bus_message* call) {
  bus::Message r = bus::NewMethodReturn(call);
  // The cast matters: the arguments are variadic, and "u" reads exactly 32 bits.
  Check(sd_bus_message_append(r.get(), "sus", kVersionText, static_cast<std::uint32_t>(host.ObjectCount()),
                              host.CurrentDirectAddress().c_str()),
        "building a reply");
  return r;
}

bus::Message Watched(CallHost& host, sd_bus_message* call) {
  bus::Message r = bus::NewMethodReturn(call);
  sd_bus_message* m = r.get();
  // The container must be opened and closed around the rows, so that an empty watch list still
  // answers with a valid empty array.
  Check(sd_bus_message_open_container(m, 'a', "(sssttxs)"), "building a reply");
  for (const WatchedDatabases::Status& w : host.Watched()) {
    // Milliseconds since the clock's epoch, or 0 when no change has been seen. It is kept in 64
    // bits because "x" reads that width from the variadic list.
    const std::int64_t last =
        w.last_change ? std::chrono::duration_cast<std::chrono::milliseconds>(w.last_change->time_since_epoch()).count() : 0;
    // D-Bus strings must be valid UTF-8, so the provider, database and problem texts are passed
    // through ValidUtf8; otherwise one bad name could fail the whole reply.
    Check(sd_bus_message_append(m, "(sssttxs)", ValidUtf8(w.provider).c_str(), ValidUtf8(w.database).c_str(),
                                w.how.c_str(), w.lists, w.changes, last, ValidUtf8(w.problem).c_str()),
          "building a reply");
  }
  Check(sd_bus_message_close_container(m), "building a reply");
  return r;
}

constexpr Target kParent = Target::kParent, kFactory = Target::kFactory, kObject = Target::kObject;
constexpr Runs kRouter = Runs::kRouter, kInApartment = Runs::kApartment, kOnObject = Runs::kObject;

}  // namespace

// The rows, where the handlers' classes let them be named.
struct RouteTable {
  static const Route kRows[];
};

// Every member of the interfaces each target serves (protocol.h), in the
// contract's order; a test holds the two to each other.
const Route RouteTable::kRows[] = {
    {kParent, &protocol::kIntrospectable, &protocol::kIntrospect, kRouter, &ParentIntrospection},

    {kFactory, &protocol::kFactory, &protocol::kCreateInstance, kInApartment, nullptr, &Apartment::CreateInstance},
    {kFactory, &protocol::kFactory, &protocol::kDirectAddress, kRouter, &DirectAddress},
    {kFactory, &protocol::kFactory, &protocol::kServerInfo, kRouter, &ServerInfo},
    {kFactory, &protocol::kFactory, &protocol::kWatchedDatabases, kRouter, &Watched},
    {kFactory, &protocol::kIntrospectable, &protocol::kIntrospect, kRouter, &FactoryIntrospection},

    {kObject, &protocol::kCombo, &protocol::kInit, kOnObject, nullptr, nullptr, &ComboObject::Init, true},
    {kObject, &protocol::kCombo, &protocol::kAddComboList, kOnObject, nullptr, nullptr, &ComboObject::AddComboList,
     true},
    {kObject, &protocol::kCombo, &protocol::kRefresh, kOnObject, nullptr, nullptr, &ComboObject::Refresh, true},
    {kObject, &protocol::kCombo, &protocol::kComboList, kOnObject, nullptr, nullptr, &ComboObject::ComboList},
    {kObject, &protocol::kDispatch, &protocol::kGetIDsOfNames, kOnObject, nullptr, nullptr,
     &ComboObject::GetIDsOfNames},
    // Invoke may run any member of the dual interface.
    {kObject, &protocol::kDispatch, &protocol::kInvoke, kOnObject, nullptr, nullptr, &ComboObject::Invoke, true},
    {kObject, &protocol::kConnectionPoint, &protocol::kAdvise, kOnObject, nullptr, nullptr, &ComboObject::Advise},
    {kObject, &protocol::kConnectionPoint, &protocol::kUnadvise, kOnObject, nullptr, nullptr,
     &ComboObject::Unadvise},
    {kObject, &protocol::kUnknown, &protocol::kRelease, kInApartment, nullptr, &Apartment::Release},
    {kObject, &protocol::kState, &protocol::kStateFile, kOnObject, nullptr, nullptr, &ComboObject::StateFile},
    {kObject, &protocol::kLoadStatus, &protocol::kWatchLoadFailures, kOnObject, nullptr, nullptr,
     &ComboObject::WatchLoadFailures},
    {kObject, &protocol::kIntrospectable, &protocol::kIntrospect, kOnObject, nullptr, nullptr,
     &ComboObject::Introspect},
};

namespace {

// The object case leaves the switch for the final return, so every path yields a list.
std::span<const protocol::Interface* const> Serves(Target target) {
  switch (target) {
    case Target::kParent: return protocol::kParentInterfaces;
    case Target::kFactory: return protocol::kFactoryInterfaces;
    case Target::kObject: break;
  }
  return protocol::kObjectInterfaces;
}

// The method `name` of `interface`, or (no interface given) of the first
// interface of `interfaces` that has one.
const protocol::Member* FindMethod(std::span<const protocol::Interface* const> interfaces, const char* interface,
                                   std::string_view name) {
  for (const protocol::Interface* i : interfaces) {
    // Without an interface every one is searched in order, so the order of the list decides
    // between methods of the same name. Signals are passed over; a property-get member counts as a
    // method.
    if (interface && std::string_view(i->name) != interface) continue;
    for (const protocol::Member* m : i->members)
      if (m->kind != protocol::Kind::kSignal && std::string_view(m->name) == name) return m;
  }
  return nullptr;
}

}  // namespace

std::span<const Route> Routes() { return RouteTable::kRows; }

// Members are compared by address, so `member` must be the contract's own entry and not a copy.
// The target is part of the key because kIntrospect has a row, with a different handler, on each
// of the three targets.
const Route* FindRoute(Target target, const protocol::Member* member) {
  for (const Route& r : RouteTable::kRows)
    if (r.target == target && r.member == member) return &r;
  return nullptr;
}

std::optional<Target> TargetOf(std::string_view path) {
  if (path == protocol::kFactoryPath) return Target::kFactory;
  // Only the prefix is tested, so a malformed object path is still kObject; CheckCall sorts those
  // out with IsObjectPath. A path shorter than the prefix simply compares unequal.
  if (path.substr(0, std::string_view(protocol::kObjectPathPrefix).size()) == protocol::kObjectPathPrefix)
    return Target::kObject;
  if (!protocol::ChildOnTheWay(path).empty()) return Target::kParent;
  return std::nullopt;
}

// The order of the steps decides which error a call with several faults gets. The returned
// reference points into the static table and stays valid after the call.
const Route& CheckCall(sd_bus_message* call, std::string_view caller, const ObjectDirectory& directory) {
  const char* path_raw = sd_bus_message_get_path(call);
  const std::string path = path_raw ? path_raw : "";
  const std::optional<Target> target = TargetOf(path);
  if (!target) throw UnknownName(protocol::kUnknownObjectError, "Unknown object '" + Utf8Shortened(path, 200) + "'.");
  if (*target == Target::kObject) {
    // Who may call comes first: another client learns nothing of an object
    // it does not own, not even which members it has.
    const std::optional<std::string> owner = IsObjectPath(path) ? directory.OwnerOf(path) : std::nullopt;
    // A malformed object path and an object that no longer exists get the same answer.
    if (!owner)
      throw AutomationError(hresult::kDisconnected, kDispatchSource,
                            "The object invoked has disconnected from its clients.");
    if (*owner != caller) throw AutomationError(hresult::kAccessDenied, kDispatchSource, "Access is denied.");
  }

  const char* interface = sd_bus_message_get_interface(call);
  const char* member_raw = sd_bus_message_get_member(call);
  const std::string_view member_name = member_raw ? member_raw : "";
  const std::span<const protocol::Interface* const> serves = Serves(*target);
  if (interface && !protocol::FindIn(serves, interface))
    throw UnknownName(protocol::kUnknownInterfaceError,
                      "Unknown interface '" + Utf8Shortened(interface, 200) + "' at " + path + ".");
  const protocol::Member* member = FindMethod(serves, interface, member_name);
  // Null when no member was found or the member has no row on this target; both are answered as an
  // unknown method.
  const Route* route = member ? FindRoute(*target, member) : nullptr;
  if (!route)
    throw UnknownName(protocol::kUnknownMethodError,
                      "Unknown method '" + Utf8Shortened(member_name, 200) + "' of interface '" +
                          Utf8Shortened(interface ? interface : "", 200) + "' at " + path + ".");

  // The 1 asks for the signature of the whole message. A null result is treated as no arguments.
  const char* sig = sd_bus_message_get_signature(call, 1);
  if (!protocol::AcceptsSignature(*member, sig ? sig : "")) throw BadSignature(sig ? sig : "", member->name);
  if (member == &protocol::kCreateInstance && caller.empty())
    throw AutomationError(hresult::kAccessDenied, kDispatchSource, "A caller without a bus name.");
  return *route;
}

bus::Message UnknownNameReply(sd_bus_message* call, const UnknownName& e) {
  sd_bus_message* raw = nullptr;
  // The message quotes the caller's names, which sd-bus wants as valid UTF-8.
  const std::string text = ValidUtf8(e.what());
  // The text goes through "%s" because it quotes names chosen by the caller, and a percent sign in
  // them must not be read as a format.
  Check(sd_bus_message_new_method_errorf(call, &raw, e.name(), "%s", text.c_str()), "building a reply");
  return bus::Message::Adopt(raw);
}

}  // namespace tarnwick::server
