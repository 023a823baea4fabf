// tarnwick::client::FieldValue: one field of a record set, copied out of it (it
// stays valid after the record set is gone). Kinds are those the server
// sends; a timestamp is microseconds since 1970-01-01 00:00 UTC.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tarnwick/export.h"

namespace tarnwick::client {

class TARNWICK_CLIENT_API FieldValue {
 public:
  enum class Kind { kNull, kInt64, kDouble, kBoolean, kTimestamp, kText, kBinary };

  FieldValue() = default;  // NULL
  FieldValue(Kind kind, std::int64_t i, double d, std::string bytes)
      : kind_(kind), i_(i), d_(d), bytes_(std::move(bytes)) {}

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  std::int64_t AsInt64() const { return i_; }
  double AsDouble() const { return d_; }
  bool AsBoolean() const { return i_ != 0; }
  std::int64_t AsTimestamp() const { return i_; }
  // Text (UTF-8) or binary bytes.
  std::string_view AsBytes() const { return bytes_; }
  // The display form: numbers in decimal, Booleans as True/False,
  // timestamps as ISO 8601 (UTC), binary as hex, NULL as an empty string.
  std::string ToString() const;

 private:
  Kind kind_ = Kind::kNull;
  std::int64_t i_ = 0;
  double d_ = 0;
  std::string bytes_;
};

}  // namespace tarnwick::client
