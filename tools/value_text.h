// One field value as the text the command-line output shows, the same in
// every format (table, CSV, TSV, and the JSON strings):
//   integers     decimal digits
//   reals        the shortest text that reads back as the same double
//                ("0.1", "1e+100"); "NaN", "Infinity", "-Infinity"
//   Booleans     "true", "false"
//   dates        (adDBDate) ISO 8601 "YYYY-MM-DD"
//   timestamps   (adDBTimeStamp, adDate) ISO 8601 in UTC,
//                "YYYY-MM-DDTHH:MM:SSZ", with ".ffffff" when there are
//                microseconds; "infinity" and "-infinity" for the ends of
//                the range
//   years        outside 0001..9999 in the expanded form: a sign and at
//                least six digits ("+275760", "-004712"), years counted
//                astronomically (0 is 1 BC)
//   binary       "0x" and two lowercase hex digits per byte
//   text         as it is
// NULL is the caller's to show. Pure function.
#pragma once

#include <string>

#include "platform/records/data_type.h"
#include "platform/records/variant.h"

namespace tarnwick {

std::string ValueText(const Variant& value, DataType type);

}  // namespace tarnwick
