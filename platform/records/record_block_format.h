// The on-memory layout of a record-set block, version 1.1. See
// docs/recordset-format.md. A block is position-independent (offsets are
// relative to its first byte), little-endian, and every region starts on an
// 8-byte boundary, so it can be mapped anywhere and read in place.
#pragma once

#include <cstdint>

namespace tarnwick::block {

inline constexpr std::uint32_t kMagic = 0x53525754;  // "TWRS" read as little-endian
inline constexpr std::uint16_t kVersionMajor = 1;
inline constexpr std::uint16_t kVersionMinor = 1;  // 1.1 added kStorageBytes32
inline constexpr std::uint32_t kMaxColumns = 4096;

struct Header {                  // at offset 0, 64 bytes
  std::uint32_t magic;           // kMagic
  std::uint16_t version_major;   // readers refuse another major version
  std::uint16_t version_minor;   // additions that old readers may ignore
  std::uint64_t total_size;      // size of the whole block in bytes
  std::uint64_t row_count;
  std::uint32_t column_count;
  std::uint32_t header_size;     // sizeof(Header) for this version
  std::uint64_t columns_offset;  // column_count ColumnDesc records
  std::uint64_t reserved[3];
};
static_assert(sizeof(Header) == 64);

// Storage codes as stored. 1, 2 and 3 are Storage::kInt64, kFloat64 and
// kBytes with 64-bit offsets; kStorageBytes32 is kBytes with 32-bit offsets,
// for heaps under 4 GiB (a 1.0 reader refuses it as unknown storage rather
// than misread it).
inline constexpr std::uint8_t kStorageBytes32 = 4;

inline constexpr std::uint8_t kColumnNullable = 1;  // the source allows NULL
inline constexpr std::uint8_t kColumnHasNulls = 2;  // nulls_offset names a bitmap

struct ColumnDesc {              // 64 bytes each
  std::uint64_t name_offset;     // UTF-8, not terminated
  std::uint32_t name_length;
  std::uint16_t type;            // DataType code
  std::uint8_t storage;          // Storage code
  std::uint8_t flags;            // kColumnNullable | kColumnHasNulls
  std::uint32_t defined_size;    // declared width, 0 when unknown
  std::uint32_t reserved0;
  std::uint64_t nulls_offset;    // bitmap, bit r set = row r is NULL; 0 without NULLs
  std::uint64_t values_offset;   // kInt64/kFloat64: row_count values; bytes: row_count+1 offsets
  std::uint64_t data_offset;     // kBytes: the heap the offsets point into; else 0
  std::uint64_t data_size;       // kBytes: heap size in bytes; else 0
  std::uint64_t reserved1;
};
static_assert(sizeof(ColumnDesc) == 64);

}  // namespace tarnwick::block
