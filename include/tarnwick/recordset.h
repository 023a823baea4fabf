// tarnwick::client::Recordset: a read-only record set from tarnwick-server,
// mapped from the sealed file the server sent and validated before any field
// is read. It navigates like an automation record set (MoveFirst, MoveNext,
// IsEOF, Value) and also iterates its rows with range-for:
//
//   for (auto row : *rs) std::puts(row["name"].ToString().c_str());
//
// Range-for does not move the navigation cursor. A Row and the iterators
// keep the rows alive on their own.
//
// Readers that turn whole columns into objects of their own (the Python
// module) take a ColumnData per field: raw, validated pointers into the
// mapped block, read without a call per value.
//
// Ownership: copies of a Recordset share the rows and the cursor; the
// pointers of a ColumnData stay valid while any copy, Row or iterator lives.
// Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/export.h"
#include "tarnwick/field_value.h"

namespace tarnwick::client {

// How a column is laid out in the block. kInt64 also holds Booleans (0 or
// 1) and dates and timestamps (microseconds since 1970-01-01 00:00 UTC).
enum class ColumnStorage { kInt64, kFloat64, kBytes };

// One column of a record set in place. NULL rows hold 0 in `int64s` and
// `float64s` and an empty value among the bytes.
struct ColumnData {
  ColumnStorage storage;
  std::uint16_t type;           // the field type code (adVarWChar = 202, ...)
  std::int64_t rows;
  const unsigned char* nulls;   // bit r set: row r is NULL; null without NULLs
  const std::int64_t* int64s;   // kInt64: one per row, else null
  const double* float64s;       // kFloat64: one per row, else null
  const void* offsets;          // kBytes: rows + 1 offsets into `heap`...
  unsigned offset_width;        // ... of 4 or 8 bytes each
  const char* heap;

  bool IsNull(std::int64_t row) const { return nulls && ((nulls[row >> 3] >> (row & 7)) & 1); }
  std::string_view Bytes(std::int64_t row) const {
    std::uint64_t begin, end;
    if (offset_width == 4) {
      const auto* o = static_cast<const std::uint32_t*>(offsets);
      begin = o[row], end = o[row + 1];
    } else {
      const auto* o = static_cast<const std::uint64_t*>(offsets);
      begin = o[row], end = o[row + 1];
    }
    return {heap + begin, static_cast<std::size_t>(end - begin)};
  }
};

// Field type codes whose values are binary, and those that hold dates.
TARNWICK_CLIENT_API bool IsBinaryType(std::uint16_t type);
TARNWICK_CLIENT_API bool IsDateType(std::uint16_t type);
// "adVarWChar" style name of a field type code ("adUnknown" when unknown).
TARNWICK_CLIENT_API std::string TypeName(std::uint16_t type);

class TARNWICK_CLIENT_API Recordset {
 public:
  // The library's own state; only the library makes record sets.
  struct Impl;
  explicit Recordset(std::shared_ptr<Impl> impl);

  // One row, for range-for. operator[] reads a field by index or
  // by name (AutomationError when there is no such field).
  class TARNWICK_CLIENT_API Row {
   public:
    FieldValue operator[](std::size_t field) const;
    FieldValue operator[](std::string_view field) const;
    // The row's position, from 0.
    std::int64_t Index() const { return row_; }

   private:
    friend class Recordset;
    Row(std::shared_ptr<const Impl> rows, std::int64_t row) : rows_(std::move(rows)), row_(row) {}
    std::shared_ptr<const Impl> rows_;
    std::int64_t row_;
  };

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Row;

    iterator() = default;
    Row operator*() const { return Row(rows_, row_); }
    iterator& operator++() {
      ++row_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++row_;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.row_ == b.row_; }
    friend bool operator!=(const iterator& a, const iterator& b) { return a.row_ != b.row_; }

   private:
    friend class Recordset;
    iterator(std::shared_ptr<const Impl> rows, std::int64_t row) : rows_(std::move(rows)), row_(row) {}
    std::shared_ptr<const Impl> rows_;
    std::int64_t row_ = 0;
  };

  iterator begin() const;
  iterator end() const;

  // Maps the sealed record-set file behind `fd` (the caller keeps `fd`)
  // and validates it, as the library does with what the server sends: the
  // whole file, or the `size` bytes at `offset` (a multiple of the page size)
  // where another record set's FileDescriptor, FileOffset and FileSize say
  // its rows are. AutomationError when the file is not sealed against
  // changes, the slice is not within it, or the block is damaged.
  static std::shared_ptr<Recordset> FromFile(int fd);
  static std::shared_ptr<Recordset> FromFile(int fd, std::uint64_t offset, std::uint64_t size);

  std::int64_t RecordCount() const;
  std::size_t FieldCount() const;
  // The name of field `i` (AutomationError when out of range), and the rest
  // of its description.
  std::string FieldName(std::size_t i) const;
  std::uint16_t FieldType(std::size_t i) const;
  std::uint32_t FieldDefinedSize(std::size_t i) const;  // 0 when unknown
  bool FieldNullable(std::size_t i) const;
  // The field of that name (ASCII case-insensitive), if any.
  std::optional<std::size_t> FieldIndex(std::string_view name) const;
  // Field `i` in place (AutomationError when out of range).
  ColumnData Column(std::size_t i) const;
  // The record set's own descriptor of its sealed file (read-only use). The
  // server packs small lists into one file, so the rows are the FileSize()
  // bytes at FileOffset(), not necessarily the whole file.
  int FileDescriptor() const;
  std::uint64_t FileOffset() const;
  std::uint64_t FileSize() const;
  bool IsBOF() const;
  bool IsEOF() const;
  void MoveFirst();
  void MoveNext();
  void MovePrevious();
  void MoveLast();
  std::int64_t AbsolutePosition() const;
  // A field of the current row.
  FieldValue Value(std::size_t field) const;
  FieldValue Value(std::string_view field) const;

  ~Recordset();
  Recordset(const Recordset&);
  Recordset& operator=(const Recordset&);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::client
