// Rows: a record set's rows as Python objects, made in one pass over the
// mapped block through the library's ColumnData (no call per field). NULL is
// None; integers int; Booleans bool; dates and timestamps UTC-aware
// datetime (clamped to datetime's range: PostgreSQL's infinity is the
// largest 64-bit value); floats float; binary bytes; everything else str
// (invalid UTF-8 replaced, as the block came from another process).
//
// Ownership: Rows holds the library's record set, so the mapping lives as
// long as any Rows (and any row iterator or column view holding one).
// Immutable after construction. Every method needs the GIL.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <pybind11/pybind11.h>
#include <tarnwick/recordset.h>

namespace tarnwick::python {

class Rows {
 public:
  explicit Rows(std::shared_ptr<client::Recordset> rs);

  std::int64_t count() const { return count_; }
  const client::ColumnData& Column(std::size_t field) const { return columns_[field].data; }

  // New references; null with a Python error set when allocation fails.
  PyObject* Cell(std::size_t field, std::int64_t row) const;
  PyObject* Row(std::int64_t row) const;
  PyObject* List(std::int64_t first, std::int64_t count) const;
  PyObject* ColumnList(std::size_t field) const;

 private:
  enum class Kind { kInt, kBool, kDate, kFloat, kText, kBinary };
  struct Col {
    client::ColumnData data;
    Kind kind;
  };
  std::shared_ptr<client::Recordset> rs_;
  std::vector<Col> columns_;
  std::int64_t count_;
};

// Sets up the datetime API and the row iterator type; false with a Python
// error set on failure.
bool InitRows(pybind11::module_& m);
// An iterator over every row, from the first; a new reference.
PyObject* NewRowIterator(std::shared_ptr<const Rows> rows);

}  // namespace tarnwick::python
