// One field value as record-set users know it: NULL is distinct from an
// empty string or zero. Kinds are those the server sends; a timestamp is
// microseconds since 1970-01-01 00:00 UTC.
//
// tarnwick::client::FieldValue is a field copied out of a record set: it
// owns its text and stays valid after the record set is gone. The library
// itself reads fields in place with the same class over a view of the
// block's bytes (BasicFieldValue<std::string_view>), which must not outlive
// the block; either converts to the other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tarnwick/export.h"

namespace tarnwick {

enum class FieldKind { kNull, kInt64, kDouble, kBoolean, kTimestamp, kText, kBinary };

template <typename Bytes>
class TARNWICK_CLIENT_API BasicFieldValue {
 public:
  using Kind = FieldKind;

  BasicFieldValue() = default;  // NULL
  BasicFieldValue(Kind kind, std::int64_t i, double d, Bytes bytes)
      : kind_(kind), i_(i), d_(d), bytes_(std::move(bytes)) {}
  template <typename Other>
  explicit BasicFieldValue(const BasicFieldValue<Other>& other)
      : kind_(other.kind_), i_(other.i_), d_(other.d_), bytes_(other.bytes_) {}

  static BasicFieldValue Int64(std::int64_t v) { return {Kind::kInt64, v, 0, {}}; }
  static BasicFieldValue Double(double v) { return {Kind::kDouble, 0, v, {}}; }
  static BasicFieldValue Boolean(bool v) { return {Kind::kBoolean, v ? 1 : 0, 0, {}}; }
  static BasicFieldValue Timestamp(std::int64_t us) { return {Kind::kTimestamp, us, 0, {}}; }
  static BasicFieldValue Text(std::string_view v) { return {Kind::kText, 0, 0, Bytes(v)}; }
  static BasicFieldValue Binary(std::string_view v) { return {Kind::kBinary, 0, 0, Bytes(v)}; }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  std::int64_t AsInt64() const { return i_; }
  double AsDouble() const { return d_; }
  bool AsBoolean() const { return i_ != 0; }
  std::int64_t AsTimestamp() const { return i_; }
  // Text (UTF-8) or binary bytes.
  std::string_view AsBytes() const { return bytes_; }
  // The display form: numbers in decimal, Booleans as True/False,
  // timestamps as ISO 8601 (UTC), binary as hex, NULL as an empty string
  // (callers that must show NULL distinctly test IsNull first).
  std::string ToString() const;

  friend bool operator==(const BasicFieldValue& a, const BasicFieldValue& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
      case Kind::kNull: return true;
      case Kind::kDouble: return a.d_ == b.d_;
      case Kind::kText:
      case Kind::kBinary: return a.bytes_ == b.bytes_;
      default: return a.i_ == b.i_;
    }
  }

 private:
  template <typename>
  friend class BasicFieldValue;
  Kind kind_ = Kind::kNull;
  std::int64_t i_ = 0;
  double d_ = 0;
  Bytes bytes_;
};

template <>
TARNWICK_CLIENT_API std::string BasicFieldValue<std::string>::ToString() const;

namespace client {
using FieldValue = BasicFieldValue<std::string>;
}  // namespace client

}  // namespace tarnwick
