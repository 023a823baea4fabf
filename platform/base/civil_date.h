// Calendar arithmetic for the block's dates, microseconds since 1970-01-01
// 00:00 UTC: the drivers turn dates into days, the Python binding turns days
// back into dates. Pure functions.
#pragma once

#include <cstdint>

namespace tarnwick {

inline constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

// Days from 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
  std::int64_t year;  // astronomical: 0 is 1 BC
  unsigned month;     // 1..12
  unsigned day;       // 1..31
};

// The proleptic Gregorian date `z` days after 1970-01-01 (the inverse of
// DaysFromCivil).
constexpr CivilDate CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(CivilFromDays(DaysFromCivil(-4712, 1, 1)).year == -4712);
static_assert(CivilFromDays(DaysFromCivil(2024, 2, 29)).day == 29);
static_assert(DaysFromCivil(2000, 1, 1) == 10957);
static_assert(CivilFromDays(10957).year == 2000 && CivilFromDays(10957).month == 1 && CivilFromDays(10957).day == 1);
static_assert(CivilFromDays(DaysFromCivil(-4, 2, 29)).day == 29 && CivilFromDays(-1).year == 1969);

}  // namespace tarnwick
