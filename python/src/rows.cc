/*
 * Converts the columns of a mapped record set into Python objects. The constructor fetches each
 * column's data once and settles how its cells convert; Cell then does the conversion, and rows,
 * lists and column lists are built from it. Indices aren't checked here, so callers must keep them
 * in range. The iterator type shares a Rows and keeps its own position. InitRows must succeed
 * before a date cell is read or an iterator made.
 */
#include "rows.h"

// datetime.h's C API is a capsule imported at run time (PyDateTime_IMPORT).
#include <datetime.h>

#include <new>
#include <string_view>

#include "platform/base/civil_date.h"

namespace tarnwick::python {
namespace {

// datetime's range in microseconds since 1970-01-01 00:00 UTC.
constexpr std::int64_t kMinMicros = -62135596800000000;  // 0001-01-01 00:00:00
constexpr std::int64_t kMaxMicros = 253402300799999999;  // 9999-12-31 23:59:59.999999
// Booleans share int64 storage with integers and dates, so only this type code tells them apart.
constexpr std::uint16_t kAdBoolean = 11;

PyObject* Timestamp(std::int64_t us) {
  // Clamping comes first because datetime accepts only years 1 to 9999.
  if (us < kMinMicros) us = kMinMicros;
  if (us > kMaxMicros) us = kMaxMicros;
  std::int64_t days = us / kMicrosPerDay, rest = us % kMicrosPerDay;
  // Division truncates toward zero, so times before 1970 need a floor. For us = -1, days is 0 and
  // rest -1; the fix-up gives day -1 and 86399999999, which is 1969-12-31 23:59:59.999999.
  if (rest < 0) rest += kMicrosPerDay, --days;
  const CivilDate date = CivilFromDays(days);
  const std::int64_t secs = rest / 1000000;
  return PyDateTimeAPI->DateTime_FromDateAndTime(static_cast<int>(date.year), static_cast<int>(date.month),
                                                 static_cast<int>(date.day), static_cast<int>(secs / 3600),
                                                 static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60),
                                                 static_cast<int>(rest % 1000000), PyDateTime_TimeZone_UTC,
                                                 PyDateTimeAPI->DateTimeType);
}

}  // namespace

// count_ reads rs_, which works because rs_ is declared first and so initialised first; reordering
// the members would break it. rs must not be null.
Rows::Rows(std::shared_ptr<client::Recordset> rs) : rs_(std::move(rs)), count_(rs_->RecordCount()) {
  const std::size_t n = rs_->FieldCount();
  columns_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Col c{rs_->Column(i), Kind::kInt};
    switch (c.data.storage) {
      case client::ColumnStorage::kInt64:
        c.kind = c.data.type == kAdBoolean ? Kind::kBool
                 : client::IsDateType(c.data.type) ? Kind::kDate
                                                   : Kind::kInt;
        break;
      case client::ColumnStorage::kFloat64: c.kind = Kind::kFloat; break;
      case client::ColumnStorage::kBytes: c.kind = client::IsBinaryType(c.data.type) ? Kind::kBinary : Kind::kText; break;
    }
    columns_.push_back(c);
  }
}

PyObject* Rows::Cell(std::size_t field, std::int64_t row) const {
  const Col& c = columns_[field];
  // Tested before the value is read, so a NULL never shows whatever number or bytes are stored in
  // its place.
  if (c.data.IsNull(row)) Py_RETURN_NONE;
  switch (c.kind) {
    case Kind::kInt: return PyLong_FromLongLong(c.data.int64s[row]);
    case Kind::kBool: return PyBool_FromLong(c.data.int64s[row] != 0);
    case Kind::kDate: return Timestamp(c.data.int64s[row]);
    case Kind::kFloat: return PyFloat_FromDouble(c.data.float64s[row]);
    case Kind::kText: {
      const std::string_view b = c.data.Bytes(row);
      // With "replace", malformed bytes become U+FFFD instead of raising an error that would fail
      // the whole row or list.
      return PyUnicode_DecodeUTF8(b.data(), static_cast<Py_ssize_t>(b.size()), "replace");
    }
    case Kind::kBinary: {
      const std::string_view b = c.data.Bytes(row);
      return PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size()));
    }
  }
  Py_RETURN_NONE;
}

// PyTuple_SET_ITEM takes over each cell's reference. If a cell fails, dropping the tuple releases
// the cells stored so far and copes with the slots still empty.
PyObject* Rows::Row(std::int64_t row) const {
  const auto n = static_cast<Py_ssize_t>(columns_.size());
  PyObject* tuple = PyTuple_New(n);
  if (!tuple) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = Cell(static_cast<std::size_t>(i), row);
    if (!v) {
      Py_DECREF(tuple);
      return nullptr;
    }
    PyTuple_SET_ITEM(tuple, i, v);
  }
  // A row holds only strings, numbers, bytes and datetimes: it cannot be
  // part of a cycle. Untracked now, the collector never walks it -- with a
  // long list, collections would otherwise walk every row made so far.
  PyObject_GC_UnTrack(tuple);
  return tuple;
}

// Rows first to first + count - 1 must exist. With first 4 and count 3, it holds rows 4, 5 and 6.
PyObject* Rows::List(std::int64_t first, std::int64_t count) const {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
  if (!list) return nullptr;
  for (std::int64_t r = 0; r < count; ++r) {
    PyObject* row = Row(first + r);
    if (!row) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(r), row);
  }
  return list;
}

// Reads cells straight down the column, without building a tuple per row.
PyObject* Rows::ColumnList(std::size_t field) const {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(count_));
  if (!list) return nullptr;
  for (std::int64_t r = 0; r < count_; ++r) {
    PyObject* v = Cell(field, r);
    if (!v) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(r), v);
  }
  return list;
}

// The row iterator is a plain CPython type: one tuple per tp_iternext, with
// no binding layer in between.
namespace {

struct RowIterator {
  PyObject_HEAD
  std::shared_ptr<const Rows> rows;
  std::int64_t next;
};

PyTypeObject* row_iterator_type = nullptr;  // owned by the module for the interpreter's life

void RowIteratorDealloc(PyObject* self) {
  auto* it = reinterpret_cast<RowIterator*>(self);
  it->rows.~shared_ptr();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* RowIteratorNext(PyObject* self) {
  auto* it = reinterpret_cast<RowIterator*>(self);
  // Null with no Python error set is how tp_iternext signals the end; null from Row carries an
  // error. The test for missing rows covers an iterator that NewRowIterator didn't set up.
  if (!it->rows || it->next >= it->rows->count()) return nullptr;
  return it->rows->Row(it->next++);
}

// Tells list() how much to preallocate: after 3 of 10 rows it answers 7.
PyObject* RowIteratorLengthHint(PyObject* self, PyObject*) {
  auto* it = reinterpret_cast<RowIterator*>(self);
  return PyLong_FromLongLong(it->rows ? it->rows->count() - it->next : 0);
}

PyMethodDef row_iterator_methods[] = {
    {"__length_hint__", RowIteratorLengthHint, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot row_iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(RowIteratorDealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(RowIteratorNext)},
    {Py_tp_methods, row_iterator_methods},
    {0, nullptr},
};

PyType_Spec row_iterator_spec = {"tarnwick._tarnwick.RowIterator", sizeof(RowIterator), 0, Py_TPFLAGS_DEFAULT,
                                 row_iterator_slots};

}  // namespace

bool InitRows(pybind11::module_& m) {
  // The macro fills a pointer that is static to each source file, so it has to run in this one,
  // where Timestamp uses it.
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) return false;
  PyObject* type = PyType_FromSpec(&row_iterator_spec);
  if (!type) return false;
  row_iterator_type = reinterpret_cast<PyTypeObject*>(type);
  // The module keeps the type; the reference taken here is the module's.
  return PyModule_AddObject(m.ptr(), "RowIterator", type) == 0 || (Py_DECREF(type), false);
}

PyObject* NewRowIterator(std::shared_ptr<const Rows> rows) {
  PyObject* self = PyType_GenericAlloc(row_iterator_type, 0);
  if (!self) return nullptr;
  auto* it = reinterpret_cast<RowIterator*>(self);
  // The memory is zero-filled but holds no constructed shared_ptr yet, so it is built in place;
  // RowIteratorDealloc has the matching destructor call.
  new (&it->rows) std::shared_ptr<const Rows>(std::move(rows));
  it->next = 0;
  return self;
}

}  // namespace tarnwick::python
