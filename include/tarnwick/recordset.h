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
// Ownership: copies of a Recordset share the rows and the cursor. Not
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "tarnwick/export.h"
#include "tarnwick/field_value.h"

namespace tarnwick::client {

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

  std::int64_t RecordCount() const;
  std::size_t FieldCount() const;
  // The name of field `i` (AutomationError when out of range).
  std::string FieldName(std::size_t i) const;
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
