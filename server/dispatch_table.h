// The late-bound side of ADComboDB, a view of the dual interface of the
// contract (platform/protocol/protocol.h): name lookup (GetIDsOfNames) and the resolution of an
// Invoke request (flags, positional and named arguments, optional ones,
// argument types) into the positional argument list of a typed call.
//
// Pure logic without bus or object: the bus adapter converts D-Bus variants
// to ArgValue and the resolved call back to a typed member call.
// Failures are AutomationErrors with the automation dispatch numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/automation_error.h"
#include "platform/protocol/protocol.h"

namespace tarnwick::server {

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

}  // namespace tarnwick::server
