/*
 * Maps each field type code to the storage its values take in a block and to its ADO name. The
 * name switch doubles as the list of known codes, and RecordBlock::TryOpen rejects a column whose
 * code is not on it.
 */
#include "platform/records/data_type.h"

namespace tarnwick {

Storage StorageOf(DataType type) {
  switch (type) {
    case DataType::kSmallInt:
    case DataType::kInteger:
    case DataType::kTinyInt:
    case DataType::kBigInt:
    case DataType::kBoolean:
    case DataType::kDate:
    case DataType::kDBDate:
    case DataType::kDBTimeStamp:
      return Storage::kInt64;
    case DataType::kSingle:
    case DataType::kDouble:
    case DataType::kCurrency:
      return Storage::kFloat64;
    // Whatever has no case above is kept in the byte heap: text and binary, but also kGuid,
    // kDecimal, kNumeric and kDBTime.
    default:
      return Storage::kBytes;
  }
}

std::string_view DataTypeName(DataType type) {
  switch (type) {
    case DataType::kEmpty: return "adEmpty";
    case DataType::kSmallInt: return "adSmallInt";
    case DataType::kInteger: return "adInteger";
    case DataType::kSingle: return "adSingle";
    case DataType::kDouble: return "adDouble";
    case DataType::kCurrency: return "adCurrency";
    case DataType::kDate: return "adDate";
    case DataType::kBoolean: return "adBoolean";
    case DataType::kDecimal: return "adDecimal";
    case DataType::kTinyInt: return "adTinyInt";
    case DataType::kBigInt: return "adBigInt";
    case DataType::kGuid: return "adGUID";
    case DataType::kBinary: return "adBinary";
    case DataType::kChar: return "adChar";
    case DataType::kWChar: return "adWChar";
    case DataType::kNumeric: return "adNumeric";
    case DataType::kDBDate: return "adDBDate";
    case DataType::kDBTime: return "adDBTime";
    case DataType::kDBTimeStamp: return "adDBTimeStamp";
    case DataType::kVarChar: return "adVarChar";
    case DataType::kLongVarChar: return "adLongVarChar";
    case DataType::kVarWChar: return "adVarWChar";
    case DataType::kLongVarWChar: return "adLongVarWChar";
    case DataType::kVarBinary: return "adVarBinary";
    case DataType::kLongVarBinary: return "adLongVarBinary";
  }
  return "adUnknown";
}

// Code 2 yields "adSmallInt" and is known; code 1 has no case, yields "adUnknown" and is not. A
// new enumerator therefore needs a name above, or blocks that use it will not open.
bool IsKnownDataType(std::uint16_t code) {
  return DataTypeName(static_cast<DataType>(code)) != "adUnknown";
}

}  // namespace tarnwick
