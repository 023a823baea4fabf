#include "server/dispatch_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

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

AutomationError Mismatch(const ParamInfo& p) {
  return Fail(hresult::kTypeMismatch, "Type mismatch in parameter '" + std::string(p.name) + "'.");
}

// Converts an argument to its parameter's type the way automation coerces
// scalars: numbers to text and back; anything else is a type mismatch.
ResolvedArg Coerce(const ParamInfo& p, const ArgValue& v) {
  if (p.type == "s") {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    throw Mismatch(p);
  }
  std::int64_t n = 0;
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    n = *i;
  } else if (const auto* b = std::get_if<bool>(&v)) {
    n = *b ? -1 : 0;
  } else if (const auto* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d) || std::nearbyint(*d) != *d || std::fabs(*d) > 2147483648.0) throw Mismatch(p);
    n = static_cast<std::int64_t>(*d);
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    const auto* end = s->data() + s->size();
    const auto [ptr, ec] = std::from_chars(s->data(), end, n);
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

const MemberInfo* FindMember(std::int32_t id) {
  for (const MemberInfo* m : Members())
    if (m->dispid == id) return m;
  return nullptr;
}

std::vector<std::int32_t> GetIDsOfNames(const std::vector<std::string>& names) {
  if (names.empty()) throw Fail(hresult::kUnknownName, "No name given.");
  const MemberInfo* member = nullptr;
  for (const MemberInfo* m : Members())
    if (EqualsIgnoreCase(m->name, names[0])) member = m;
  if (!member) throw Fail(hresult::kUnknownName, "Unknown name " + Quoted(names[0]) + ".");
  std::vector<std::int32_t> ids{member->dispid};
  for (std::size_t i = 1; i < names.size(); ++i) {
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
  const std::uint16_t wanted = member->kind == protocol::Kind::kPropertyGet ? kDispatchPropertyGet : kDispatchMethod;
  if ((flags & wanted) == 0 || (flags & ~(kDispatchMethod | kDispatchPropertyGet)) != 0)
    throw Fail(hresult::kMemberNotFound, "Member not found for these invocation flags.");

  const std::size_t nparams = member->in.size();
  if (named_positions.size() > args.size() || args.size() > nparams)
    throw Fail(hresult::kBadParamCount, "Invalid number of parameters.");
  const std::size_t npositional = args.size() - named_positions.size();

  std::vector<const ArgValue*> slots(nparams, nullptr);
  for (std::size_t i = 0; i < npositional; ++i) slots[i] = &args[i];
  for (std::size_t k = 0; k < named_positions.size(); ++k) {
    const std::int32_t pos = named_positions[k];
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
      call.args.emplace_back(std::monostate{});
      continue;
    }
    call.args.push_back(Coerce(p, *slots[i]));
  }
  return call;
}

std::string ResolvedCall::String(std::size_t i) const {
  if (const auto* s = std::get_if<std::string>(&args.at(i))) return *s;
  return {};
}

std::int32_t ResolvedCall::Int32(std::size_t i) const {
  if (const auto* n = std::get_if<std::int32_t>(&args.at(i))) return *n;
  return 0;
}

AutomationError BadSignature(std::string_view signature, std::string_view member) {
  return AutomationError(hresult::kInvalidArg, kDispatchSource,
                         "Unexpected argument types (" + std::string(signature) + ") for " + std::string(member) + ".");
}

}  // namespace tarnwick::server
