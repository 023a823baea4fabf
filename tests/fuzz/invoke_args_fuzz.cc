// Fuzzes the late-bound call path that a client's Invoke and GetIDsOfNames
// reach: member lookup, flags, argument counts, named positions and the
// coercion of each argument to its parameter type.
//
// The input is read as a little program: a DISPID selector, flags, then a
// list of arguments (each a tag byte choosing string / integer / bool /
// double / other and its payload), then named positions, then names for
// GetIDsOfNames. Any input must either resolve to exactly one argument per
// parameter, of the parameter's type (or empty for an omitted optional one),
// or fail with an AutomationError carrying one of the dispatch numbers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/automation_error.h"
#include "server/dispatch_table.h"

namespace {

using namespace tarnwick::server;
namespace hresult = tarnwick::hresult;

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  template <typename T>
  T Scalar() {
    T v{};
    const std::size_t n = size_ - pos_ < sizeof(T) ? size_ - pos_ : sizeof(T);
    std::memcpy(&v, data_ + pos_, n);
    pos_ += n;
    return v;
  }
  std::string Text() {
    const std::size_t want = Byte();
    const std::size_t n = size_ - pos_ < want ? size_ - pos_ : want;
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

constexpr std::int32_t kKnownIds[] = {dispid::kInit, dispid::kAddComboList, dispid::kRefresh, dispid::kComboList};

bool IsDispatchNumber(std::int32_t n) {
  return n == hresult::kUnknownName || n == hresult::kMemberNotFound || n == hresult::kBadParamCount ||
         n == hresult::kParamNotOptional || n == hresult::kParamNotFound || n == hresult::kTypeMismatch ||
         n == hresult::kOverflow;
}

void CheckResolved(const ResolvedCall& call) {
  if (!call.member || call.args.size() != call.member->in.size()) std::abort();
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    const ParamInfo& p = call.member->in[i];
    const ResolvedArg& a = call.args[i];
    if (std::holds_alternative<std::monostate>(a)) {
      if (!p.optional) std::abort();
    } else if (p.type == "s") {
      if (!std::holds_alternative<std::string>(a)) std::abort();
    } else if (!std::holds_alternative<std::int32_t>(a)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  // Mostly known members, sometimes any number at all.
  const std::uint8_t selector = in.Byte();
  const std::int32_t id = selector < 0xF0 ? kKnownIds[selector % 4] : in.Scalar<std::int32_t>();
  const auto flags = in.Scalar<std::uint16_t>();

  std::vector<ArgValue> args;
  const std::size_t nargs = in.Byte() % 8;
  for (std::size_t i = 0; i < nargs && !in.empty(); ++i) {
    switch (in.Byte() % 5) {
      case 0: args.emplace_back(in.Text()); break;
      case 1: args.emplace_back(in.Scalar<std::int64_t>()); break;
      case 2: args.emplace_back((in.Byte() & 1) != 0); break;
      case 3: args.emplace_back(in.Scalar<double>()); break;
      default: args.emplace_back(OtherValue{in.Text()}); break;
    }
  }
  std::vector<std::int32_t> named;
  const std::size_t nnamed = in.Byte() % 8;
  for (std::size_t i = 0; i < nnamed && !in.empty(); ++i) {
    const std::uint8_t b = in.Byte();
    // Small positions mostly, sometimes any 32-bit value.
    named.push_back(b < 0xF0 ? static_cast<std::int32_t>(b % 8) - 1 : in.Scalar<std::int32_t>());
  }

  try {
    CheckResolved(ResolveInvoke(id, flags, args, named));
  } catch (const tarnwick::AutomationError& e) {
    if (!IsDispatchNumber(e.number())) std::abort();
  }

  std::vector<std::string> names;
  while (!in.empty() && names.size() < 8) names.push_back(in.Text());
  try {
    const std::vector<std::int32_t> ids = GetIDsOfNames(names);
    if (ids.size() != names.size() || !FindMember(ids[0])) std::abort();
  } catch (const tarnwick::AutomationError& e) {
    if (e.number() != hresult::kUnknownName) std::abort();
  }
  return 0;
}
