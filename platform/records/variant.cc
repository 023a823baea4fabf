/*
 * Renders a field value as text by switching on its kind, returning an owned string that no longer
 * depends on the viewed block.
 */
#include "platform/records/variant.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace tarnwick {

template <>
std::string Variant::ToString() const {
  switch (kind_) {
    case Kind::kNull:
      return {};
    case Kind::kInt64:
      return std::to_string(i_);
    case Kind::kDouble: {
      char buf[32];
      // The shortest text that reads back as the same double; no terminator is written, so r.ptr
      // marks the end.
      auto r = std::to_chars(buf, buf + sizeof buf, d_);
      return std::string(buf, r.ptr);
    }
    case Kind::kBoolean:
      return i_ ? "True" : "False";
    case Kind::kTimestamp: {
      std::int64_t secs = i_ / 1000000, micros = i_ % 1000000;
      // Division truncates toward zero, so times before 1970 borrow a second: -1 becomes secs -1,
      // micros 999999, printed as 1969-12-31 23:59:59.999999.
      if (micros < 0) { micros += 1000000; --secs; }
      std::time_t t = static_cast<std::time_t>(secs);
      std::tm tm{};
      gmtime_r(&t, &tm);
      char buf[48];
      std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
      if (micros) n += std::snprintf(buf + n, sizeof buf - n, ".%06lld", static_cast<long long>(micros));
      return std::string(buf, n);
    }
    case Kind::kText:
      return std::string(bytes_);
    case Kind::kBinary: {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string out;
      out.reserve(2 + 2 * bytes_.size());
      out += "0x";
      // Unsigned keeps bytes from 0x80 up from giving a negative index.
      for (unsigned char c : bytes_) { out += kHex[c >> 4]; out += kHex[c & 15]; }
      return out;
    }
  }
  return {};
}

}  // namespace tarnwick
