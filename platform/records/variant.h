// A field value as record-set users know it: NULL is distinct from an empty
// string or zero. Text and binary values view bytes owned by the record set's
// block, so a Variant must not outlive the block it came from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

class Variant {
 public:
  enum class Kind { kNull, kInt64, kDouble, kBoolean, kTimestamp, kText, kBinary };

  Variant() = default;  // NULL
  static Variant Int64(std::int64_t v) { Variant x(Kind::kInt64); x.i_ = v; return x; }
  static Variant Double(double v) { Variant x(Kind::kDouble); x.d_ = v; return x; }
  static Variant Boolean(bool v) { Variant x(Kind::kBoolean); x.i_ = v; return x; }
  // Microseconds since 1970-01-01 00:00 UTC.
  static Variant Timestamp(std::int64_t us) { Variant x(Kind::kTimestamp); x.i_ = us; return x; }
  static Variant Text(std::string_view v) { Variant x(Kind::kText); x.s_ = v; return x; }
  static Variant Binary(std::string_view v) { Variant x(Kind::kBinary); x.s_ = v; return x; }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  std::int64_t AsInt64() const { return i_; }
  double AsDouble() const { return d_; }
  bool AsBoolean() const { return i_ != 0; }
  std::int64_t AsTimestamp() const { return i_; }
  std::string_view AsBytes() const { return s_; }

  // A display form: numbers in decimal, Booleans as True/False, timestamps as
  // ISO 8601 (UTC), binary as hex. NULL gives an empty string; callers that
  // must show NULL distinctly test IsNull first.
  std::string ToString() const;

  friend bool operator==(const Variant& a, const Variant& b);

 private:
  explicit Variant(Kind k) : kind_(k) {}
  Kind kind_ = Kind::kNull;
  std::int64_t i_ = 0;
  double d_ = 0;
  std::string_view s_;
};

}  // namespace tarnwick
