// Field types of record sets, as the ADO DataTypeEnum codes that record-set
// users know, and the three physical storages a column can have in a block.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnwick {

enum class DataType : std::uint16_t {
  kEmpty = 0,
  kSmallInt = 2,
  kInteger = 3,
  kSingle = 4,
  kDouble = 5,
  kCurrency = 6,
  kDate = 7,
  kBoolean = 11,
  kDecimal = 14,
  kTinyInt = 16,
  kBigInt = 20,
  kGuid = 72,
  kBinary = 128,
  kChar = 129,
  kWChar = 130,
  kNumeric = 131,
  kDBDate = 133,
  kDBTime = 134,
  kDBTimeStamp = 135,
  kVarChar = 200,
  kLongVarChar = 201,
  kVarWChar = 202,
  kLongVarWChar = 203,
  kVarBinary = 204,
  kLongVarBinary = 205,
};

// How a column's values are laid out in a block.
//  kInt64:   one int64 per row. Integers, Booleans (0 or 1), and dates and
//            timestamps as microseconds since 1970-01-01 00:00 UTC.
//  kFloat64: one IEEE double per row.
//  kBytes:   rows+1 uint64 offsets into a byte heap. Text (UTF-8) and binary.
enum class Storage : std::uint8_t { kInt64 = 1, kFloat64 = 2, kBytes = 3 };

// The storage a data type is kept in.
Storage StorageOf(DataType type);
// True for codes this version knows.
bool IsKnownDataType(std::uint16_t code);
// Types read as timestamps (kInt64 microseconds since 1970-01-01 00:00 UTC)
// and types read as binary rather than text (kBytes).
constexpr bool IsTimestampType(DataType type) {
  return type == DataType::kDate || type == DataType::kDBDate || type == DataType::kDBTimeStamp;
}
constexpr bool IsBinaryType(DataType type) {
  return type == DataType::kBinary || type == DataType::kVarBinary || type == DataType::kLongVarBinary;
}
// "adVarWChar" style name, for describing fields.
std::string_view DataTypeName(DataType type);

}  // namespace tarnwick
