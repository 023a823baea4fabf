/*
 * Turns one field value into text by switching on the kind the Variant holds. The column type
 * matters only for timestamps, where kDBDate leaves out the time of day. Doubles and timestamps go
 * through local helpers that deal with their special values before formatting. No state is kept
 * between calls.
 */
#include "tools/value_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/base/civil_date.h"

namespace tarnwick {
namespace {

std::string DoubleText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[32];
  // to_chars without a precision ignores the locale and needs at most 24 characters for a double,
  // so the buffer suffices. It writes no terminator, hence the pointer pair below.
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

std::string YearText(std::int64_t year) {
  char buf[32];
  // The sign is printed apart from the number so that the zero padding counts digits only: 12345
  // gives "+012345" and 0 gives "+000000".
  if (year >= 1 && year <= 9999)
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
  else
    std::snprintf(buf, sizeof buf, "%c%06lld", year < 0 ? '-' : '+',
                  static_cast<long long>(year < 0 ? -year : year));
  return buf;
}

std::string TimestampText(std::int64_t micros, bool date_only) {
  // The two extreme values stand for infinities and must be caught before the division, which
  // would turn them into ordinary dates.
  if (micros == std::numeric_limits<std::int64_t>::max()) return "infinity";
  if (micros == std::numeric_limits<std::int64_t>::min()) return "-infinity";
  std::int64_t days = micros / kMicrosPerDay, rest = micros % kMicrosPerDay;
  // Division truncates toward zero, so a time before day 0 leaves a negative rest. For -1
  // microsecond, days 0 and rest -1 become day -1 and its last microsecond.
  if (rest < 0) rest += kMicrosPerDay, --days;
  const CivilDate date = CivilFromDays(days);
  char buf[64];
  std::string out = YearText(date.year);
  std::snprintf(buf, sizeof buf, "-%02u-%02u", date.month, date.day);
  out += buf;
  if (date_only) return out;
  const std::int64_t secs = rest / 1'000'000, fraction = rest % 1'000'000;
  std::snprintf(buf, sizeof buf, "T%02lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  out += buf;
  // Always six digits when present: 5 microseconds give ".000005", half a second ".500000".
  if (fraction) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(fraction));
    out += buf;
  }
  return out + "Z";
}

}  // namespace

std::string ValueText(const Variant& v, DataType type) {
  switch (v.kind()) {
    // Null gives the same empty string as an empty text, so callers test IsNull first, as
    // FormatTable does.
    case Variant::Kind::kNull: return {};
    case Variant::Kind::kInt64: return std::to_string(v.AsInt64());
    case Variant::Kind::kDouble: return DoubleText(v.AsDouble());
    case Variant::Kind::kBoolean: return v.AsBoolean() ? "true" : "false";
    case Variant::Kind::kTimestamp: return TimestampText(v.AsTimestamp(), type == DataType::kDBDate);
    case Variant::Kind::kText:
    case Variant::Kind::kBinary: return v.ToString();
  }
  return {};
}

}  // namespace tarnwick
