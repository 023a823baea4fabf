// The server's dispatch, driven by the contract (platform/protocol/protocol.h):
//  - the dispatch table: a row for every member the server answers, saying
//    where it runs (the router, the caller's apartment or the object) and
//    which handler runs it, and CheckCall, the one check every call passes
//    before its handler runs (path, caller, interface and member, signature);
//  - the late-bound side of ADComboDB, a view of the dual interface: name
//    lookup (GetIDsOfNames) and the resolution of an Invoke request (flags,
//    positional and named arguments, optional ones, argument types) into the
//    positional argument list of a typed call. This part is pure logic: the
//    bus adapter converts D-Bus variants to ArgValue and the resolved call
//    back to a typed member call.
// Failures are AutomationErrors with the automation numbers, but for names
// the contract does not have, which are UnknownName: the standard D-Bus
// errors generic tools expect.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/automation_error.h"
#include "platform/bus/errors.h"
#include "platform/protocol/protocol.h"
#include "server/watched_databases.h"

namespace tarnwick::server {

class Apartment;
class ComboObject;
class ObjectDirectory;
struct RouteTable;

// The DISPIDs, as the contract defines them.
namespace dispid {
inline constexpr std::int32_t kInit = protocol::kInit.dispid;
inline constexpr std::int32_t kAddComboList = protocol::kAddComboList.dispid;
inline constexpr std::int32_t kRefresh = protocol::kRefresh.dispid;
inline constexpr std::int32_t kComboList = protocol::kComboList.dispid;
// Events of the sink interface.
inline constexpr std::int32_t kDataSourceReady = protocol::kDataSourceReady.dispid;
inline constexpr std::int32_t kReady = protocol::kReady.dispid;
}  // namespace dispid

using protocol::kDispatchMethod;
using protocol::kDispatchPropertyGet;

// The source of the errors that the dispatch layer raises itself.
inline constexpr const char* kDispatchSource = kComboSource;

// A member and its parameters are the contract's own entries; a parameter's
// type is its D-Bus type, "s" or "i" for the members that Invoke reaches.
using ParamInfo = protocol::Arg;
using MemberInfo = protocol::Member;

// Every member of _ADComboDB, in the order of the interface.
std::span<const MemberInfo* const> Members();
const MemberInfo* FindMember(std::int32_t dispid);

// GetIDsOfNames: names[0] a member, the rest its parameter names, compared
// without regard to ASCII case. Returns the DISPID followed by each
// parameter's position. Throws kUnknownName for any name it does not know.
std::vector<std::int32_t> GetIDsOfNames(const std::vector<std::string>& names);

// One argument as it arrived. kOther stands for a value of a type that no
// parameter takes (its D-Bus signature is kept for the message).
struct OtherValue {
  std::string signature;
};
using ArgValue = std::variant<std::string, std::int64_t, bool, double, OtherValue>;
// A resolved argument: the member's parameter type, or empty when an
// optional parameter was omitted.
using ResolvedArg = std::variant<std::monostate, std::string, std::int32_t>;

struct ResolvedCall {
  const MemberInfo* member;
  std::vector<ResolvedArg> args;  // one per parameter, in declaration order

  // The string argument at `i` (empty when omitted).
  std::string String(std::size_t i) const;
  std::int32_t Int32(std::size_t i) const;
};

// Resolves Invoke(dispid, flags, args, named_positions): `args` holds the
// positional arguments in order, followed by the named ones whose parameter
// positions `named_positions` gives.
ResolvedCall ResolveInvoke(std::int32_t dispid, std::uint16_t flags, const std::vector<ArgValue>& args,
                           const std::vector<std::int32_t>& named_positions);

// The refusal of a call of `member` whose arguments have the D-Bus
// signature `signature`, which the member does not accept.
AutomationError BadSignature(std::string_view signature, std::string_view member);

// -- The dispatch table --------------------------------------------------------

// What a call's path names.
enum class Target {
  kParent,   // a path above the class object: "/", "/Tarnwick"
  kFactory,  // the class object, protocol::kFactoryPath
  kObject,   // an object's path (under protocol::kObjectPathPrefix), live or not
};

// Where a member runs.
enum class Runs {
  // On the loop that receives the call (the router for the bus, the
  // apartment for a direct connection), from what the server shares; it
  // never waits.
  kRouter,
  // In the caller's apartment, outside any object: it makes, ends or serves
  // all of the client's objects.
  kApartment,
  // On the object the path names, in its owner's apartment.
  kObject,
};

// What a kRouter member reads: the router, or the apartment of a direct
// connection in its place.
class CallHost {
 public:
  // DirectAddress: the direct socket's address, the socket made when there
  // is none yet.
  virtual std::string OpenDirectAddress() = 0;
  // ServerInfo: the address, empty while there is no socket, and how many
  // objects live in the process.
  virtual std::string CurrentDirectAddress() const = 0;
  virtual std::size_t ObjectCount() const = 0;
  // WatchedDatabases: what the server watches now.
  virtual std::vector<WatchedDatabases::Status> Watched() const = 0;

 protected:
  ~CallHost() = default;
};

// One call as an object's handler sees it: the message, the arguments of a
// member of the dual interface (read from the message, or resolved by
// Invoke), and the method return the handler appends its out-arguments to.
struct ObjectCall {
  sd_bus_message* message;
  const ResolvedCall* args;
  sd_bus_message* reply;
};

// A row of the table: a member on a target and its handler, the one of the
// three pointers that fits `runs`.
struct Route {
  Target target;
  const protocol::Interface* interface;
  const protocol::Member* member;
  Runs runs;
  bus::Message (*router)(CallHost&, sd_bus_message*) = nullptr;
  bus::Message (Apartment::*apartment)(sd_bus_message*) = nullptr;
  void (ComboObject::*object)(const ObjectCall&) = nullptr;
  // kObject: the call may change what ComboList returns (the state page is
  // published once it is done).
  bool publishes = false;
};

// Every row: each method of the interfaces each target serves, once.
std::span<const Route> Routes();
// The row of `member` on `target`; nullptr if none.
const Route* FindRoute(Target target, const protocol::Member* member);

// A call naming a path, interface or member the contract does not have.
// Answered with the standard D-Bus error `name` (protocol::kUnknown*Error),
// which generic tools understand, not as an automation error.
class UnknownName : public std::runtime_error {
 public:
  UnknownName(const char* name, const std::string& message) : std::runtime_error(message), name_(name) {}
  const char* name() const noexcept { return name_; }

 private:
  const char* name_;
};

// The one check of every call, before its handler runs, for `caller` (a bus
// client's unique name, or the owner name of the apartment the call reached):
//  - the path: a target (else UnknownName UnknownObject); an object's path
//    must name a live object (else kDisconnected) of the caller (else
//    kAccessDenied);
//  - the interface among those the target serves (else UnknownInterface)
//    and the member among its methods (else UnknownMethod); a call without
//    an interface takes the first method of that name;
//  - the signature, one the member accepts (else kInvalidArg);
//  - CreateInstance wants a caller with a name (else kAccessDenied).
// Returns the call's row.
const Route& CheckCall(sd_bus_message* call, std::string_view caller, const ObjectDirectory& directory);

// The target a path names, if any (the check's first step).
std::optional<Target> TargetOf(std::string_view path);

// The standard error reply of `e` to `call`.
bus::Message UnknownNameReply(sd_bus_message* call, const UnknownName& e);

// Answers `call` with what `run` returns, as bus::ReplyOrError does, and an
// UnknownName with its standard error.
template <class Run>
bus::Message ReplyOrRefusal(sd_bus_message* call, Run&& run) {
  return bus::ReplyOrError(call, kDispatchSource, [&]() -> bus::Message {
    try {
      return run();
    } catch (const UnknownName& e) {
      return UnknownNameReply(call, e);
    }
  });
}

}  // namespace tarnwick::server
