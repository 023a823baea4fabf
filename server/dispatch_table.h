// The late-bound side of ADComboDB: its members with their DISPIDs and
// parameter names, name lookup (GetIDsOfNames) and the resolution of an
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

namespace tarnwick::server {

namespace dispid {
inline constexpr std::int32_t kInit = 0x60030001;
inline constexpr std::int32_t kAddComboList = 0x60030003;
inline constexpr std::int32_t kRefresh = 0x60030005;
inline constexpr std::int32_t kComboList = 0x68030000;
// Events of the sink interface.
inline constexpr std::int32_t kDataSourceReady = 1;
inline constexpr std::int32_t kReady = 2;
}  // namespace dispid

namespace dispresult {
inline constexpr std::int32_t kUnknownName = static_cast<std::int32_t>(0x80020006);
inline constexpr std::int32_t kMemberNotFound = static_cast<std::int32_t>(0x80020003);
inline constexpr std::int32_t kBadParamCount = static_cast<std::int32_t>(0x8002000E);
inline constexpr std::int32_t kParamNotOptional = static_cast<std::int32_t>(0x8002000F);
inline constexpr std::int32_t kParamNotFound = static_cast<std::int32_t>(0x80020004);
inline constexpr std::int32_t kTypeMismatch = static_cast<std::int32_t>(0x80020005);
}  // namespace dispresult

inline constexpr std::uint16_t kDispatchMethod = 1;
inline constexpr std::uint16_t kDispatchPropertyGet = 2;

// The source of the errors that the dispatch layer raises itself.
inline constexpr const char* kDispatchSource = "Tarnwick.ADComboDB";

enum class ParamType { kString, kInt32 };

struct ParamInfo {
  std::string_view name;
  ParamType type;
  bool optional;
};

struct MemberInfo {
  std::string_view name;
  std::int32_t dispid;
  bool is_property_get;  // else a method
  std::span<const ParamInfo> params;
};

// Every member of _ADComboDB, in the order of the interface.
std::span<const MemberInfo> Members();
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

}  // namespace tarnwick::server
