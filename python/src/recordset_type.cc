/*
 * Wraps a library record set in a CPython heap type with three ways to read it: the library's
 * cursor, a DB-API fetch position and Python's sequence protocol. NewRecordset places a State in
 * each object, and calls that need the data pass through State::Live, which throws once the object
 * is closed. Python values come from a Rows built on first need and then shared with row
 * iterators. The cursor and the fetch position move independently. InitRecordsetType has to
 * succeed before NewRecordset is called, since it creates the type that objects are allocated
 * from.
 */
#include "recordset_type.h"

#include <structmember.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <tarnwick/errors.h>

#include "interop.h"
#include "rows.h"

namespace py = pybind11;
namespace tc = tarnwick::client;

namespace tarnwick::python {
namespace {

using tarnwick::errors::kNoSuchField;
using tarnwick::errors::kObjectClosed;

// What one Recordset object holds: the library's record set, the rows made
// from it and a DB-API reading position.
struct State {
  // Null means closed: Close resets it and Live tests it.
  std::shared_ptr<tc::Recordset> rs;
  // Made on the first read of rows: a ComboList answered from the list
  // cache and only counted or viewed never needs it.
  std::shared_ptr<const Rows> rows;
  // Stays between 0 and the row count, since the fetch calls advance it by no more than the rows
  // left.
  std::int64_t fetched = 0;  // fetchone/fetchmany/fetchall position
  Py_ssize_t arraysize = 1;

  tc::Recordset& Live() const {
    if (!rs) throw tc::AutomationError(kObjectClosed, tarnwick::errors::source::kRecordset, "The record set is closed.");
    return *rs;
  }
  // Gives out shared ownership so that an iterator can outlive Close. Live runs first because the
  // Rows constructor dereferences the record set without a null test.
  const std::shared_ptr<const Rows>& SharedRows() {
    Live();
    if (!rows) rows = std::make_shared<const Rows>(rs);
    return rows;
  }
  const Rows& LiveRows() { return *SharedRows(); }

  // A field by index or by name (the library's name matching).
  std::size_t FieldOf(PyObject* field) const {
    const tc::Recordset& r = Live();
    if (PyUnicode_Check(field)) {
      Py_ssize_t size = 0;
      const char* name = PyUnicode_AsUTF8AndSize(field, &size);
      if (!name) throw py::error_already_set();
      if (auto i = r.FieldIndex(std::string(name, static_cast<std::size_t>(size)))) return *i;
      throw tc::AutomationError(kNoSuchField, tarnwick::errors::source::kRecordset,
                                "The record set has no field " + std::string(name, static_cast<std::size_t>(size)) + ".");
    }
    // -1 is also the conversion's error value, so only a pending Python error makes it a failure.
    // A genuine -1 goes on to the range check and is refused: unlike Field, this lookup doesn't
    // count from the end.
    const long long i = PyLong_AsLongLong(field);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (i < 0 || static_cast<unsigned long long>(i) >= r.FieldCount())
      throw tc::AutomationError(kNoSuchField, tarnwick::errors::source::kRecordset, "The field index is out of range.");
    return static_cast<std::size_t>(i);
  }
};

// CPython allocates this as raw memory. NewRecordset constructs state in place and Dealloc
// destroys it by hand, so another member with a constructor would need both steps too.
struct RecordsetObject {
  PyObject_HEAD
  State state;
  PyObject* weakrefs;
};

PyTypeObject* recordset_type = nullptr;  // owned by the module for the interpreter's life

State& StateOf(PyObject* self) { return reinterpret_cast<RecordsetObject*>(self)->state; }

// The exporter behind column_view: a buffer over one int64 or double column
// of the block; it holds the record set, so the memoryview keeps the
// mapping alive.
struct ColumnBuffer {
  std::shared_ptr<tc::Recordset> rs;
  tc::ColumnData column;
};

py::object FieldType() {
  // The import runs once. The released handle is never decremented, so no static destructor
  // touches Python after the interpreter has shut down. If the import throws, the static stays
  // uninitialised and the next call tries again.
  static py::handle type = py::object(py::module_::import("tarnwick.recordset").attr("Field")).release();
  return py::reinterpret_borrow<py::object>(type);
}

py::tuple Fields(const State& s) {
  const tc::Recordset& r = s.Live();
  py::tuple out(r.FieldCount());
  const py::object field = FieldType();
  for (std::size_t i = 0; i < r.FieldCount(); ++i)
    out[i] = field(Utf8(r.FieldName(i)), r.FieldType(i), r.FieldDefinedSize(i), r.FieldNullable(i));
  return out;
}

// Turns a null result into a C++ exception, so the fetch calls move their position only after the
// list exists.
PyObject* RowList(const Rows& rows, std::int64_t first, std::int64_t count) {
  PyObject* list = rows.List(first, count);
  if (!list) throw py::error_already_set();
  return list;
}

// One positional-or-keyword argument named `name`; a borrowed reference.
PyObject* OneArgument(PyObject* args, PyObject* kwargs, const char* name, const char* format) {
  PyObject* value = nullptr;
  char* keywords[] = {const_cast<char*>(name), nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, keywords, &value)) throw py::error_already_set();
  return value;
}

PyObject* Bool(bool b) { return PyBool_FromLong(b ? 1 : 0); }
PyObject* Int(std::int64_t i) { return PyLong_FromLongLong(i); }
PyObject* None() { Py_RETURN_NONE; }

// Methods without arguments on the live record set.
template <PyObject* (*Body)(State&)>
PyObject* NoArgs(PyObject* self, PyObject*) {
  // Body is a template argument, so each instantiation is a function of its own that the method
  // table can point at. Guarded surrounds it because a C++ exception must not unwind into
  // CPython's C frames.
  return Guarded([&] { return Body(StateOf(self)); });
}

PyObject* FileDescriptor(State& s) { return Int(s.Live().FileDescriptor()); }
PyObject* FileOffset(State& s) { return PyLong_FromUnsignedLongLong(s.Live().FileOffset()); }
PyObject* FileSize(State& s) { return PyLong_FromUnsignedLongLong(s.Live().FileSize()); }
PyObject* FieldCount(State& s) { return Int(static_cast<std::int64_t>(s.Live().FieldCount())); }
PyObject* RecordCount(State& s) { return Int(s.Live().RecordCount()); }
PyObject* IsBOF(State& s) { return Bool(s.Live().IsBOF()); }
PyObject* IsEOF(State& s) { return Bool(s.Live().IsEOF()); }
PyObject* MoveFirst(State& s) { return s.Live().MoveFirst(), None(); }
PyObject* MoveNext(State& s) { return s.Live().MoveNext(), None(); }
PyObject* MovePrevious(State& s) { return s.Live().MovePrevious(), None(); }
PyObject* MoveLast(State& s) { return s.Live().MoveLast(), None(); }
PyObject* AbsolutePosition(State& s) { return Int(s.Live().AbsolutePosition()); }

// With 3 rows, fetched goes from 0 to 3 and the fourth call gets None. The position then stays
// put, so later calls get None as well.
PyObject* FetchOne(State& s) {
  const Rows& rows = s.LiveRows();
  if (s.fetched >= rows.count()) return None();
  return rows.Row(s.fetched++);
}

// Takes what earlier fetches left: with 10 rows and fetched at 4 it lists rows 4 to 9 and sets
// fetched to 10. A second call then asks for 0 rows and gets an empty list.
PyObject* FetchAll(State& s) {
  const Rows& rows = s.LiveRows();
  PyObject* out = RowList(rows, s.fetched, rows.count() - s.fetched);
  s.fetched = rows.count();
  return out;
}

// Resetting an empty shared_ptr does nothing, so a second call has no effect. Iterators and column
// views hold shared pointers of their own and go on working.
PyObject* Close(State& s) {
  s.rs.reset();
  s.rows.reset();
  return None();
}

PyObject* Iter(PyObject* self) {
  return Guarded([&] { return NewRowIterator(StateOf(self).SharedRows()); });
}

PyObject* Field(PyObject* self, PyObject* args, PyObject* kwargs) {
  return Guarded([&]() -> PyObject* {
    const Py_ssize_t given = PyLong_AsSsize_t(OneArgument(args, kwargs, "index", "O:Field"));
    if (given == -1 && PyErr_Occurred()) throw py::error_already_set();
    const py::tuple fields = Fields(StateOf(self));
    const Py_ssize_t count = static_cast<Py_ssize_t>(fields.size());
    // Negative positions count from the end: with 5 fields, -1 becomes 4, while -6 becomes -1 and
    // is refused below.
    const Py_ssize_t i = given < 0 ? given + count : given;
    if (i < 0 || i >= count) throw py::index_error("field out of range");
    return py::object(fields[static_cast<std::size_t>(i)]).release().ptr();
  });
}

PyObject* Value(PyObject* self, PyObject* args, PyObject* kwargs) {
  return Guarded([&] {
    State& s = StateOf(self);
    const std::size_t i = s.FieldOf(OneArgument(args, kwargs, "field", "O:Value"));
    tc::Recordset& r = s.Live();
    r.Value(i);  // the library's checks: no current record
    // AbsolutePosition counts from 1 and Rows from 0, so position 1 reads row 0. The library's
    // check has to come first, because Cell does no bounds check of its own.
    return s.LiveRows().Cell(i, r.AbsolutePosition() - 1);
  });
}

PyObject* Column(PyObject* self, PyObject* args, PyObject* kwargs) {
  return Guarded([&] {
    State& s = StateOf(self);
    const std::size_t i = s.FieldOf(OneArgument(args, kwargs, "field", "O:column"));
    PyObject* list = s.LiveRows().ColumnList(i);
    if (!list) throw py::error_already_set();
    return list;
  });
}

PyObject* ColumnView(PyObject* self, PyObject* args, PyObject* kwargs) {
  return Guarded([&] {
    State& s = StateOf(self);
    const std::size_t i = s.FieldOf(OneArgument(args, kwargs, "field", "O:column_view"));
    // Goes to the library's column directly and makes no Rows. The view shows the stored numbers:
    // dates and Booleans appear as int64, and a NULL isn't marked, where Column would give None.
    tc::ColumnData c = s.Live().Column(i);
    // Must stay ahead of the cast: the exporter registered in InitRecordsetType treats whatever
    // isn't kInt64 as doubles.
    if (c.storage == tc::ColumnStorage::kBytes)
      throw py::type_error("column_view: field " + std::to_string(i) + " holds text or bytes");
    // The memoryview holds the ColumnBuffer, which holds its own copy of rs, so the view stays
    // readable after Close.
    return py::memoryview(py::cast(ColumnBuffer{s.rs, c})).release().ptr();
  });
}

PyObject* FetchMany(PyObject* self, PyObject* args, PyObject* kwargs) {
  return Guarded([&] {
    State& s = StateOf(self);
    PyObject* size = nullptr;
    char* keywords[] = {const_cast<char*>("size"), nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:fetchmany", keywords, &size)) throw py::error_already_set();
    Py_ssize_t wanted = s.arraysize;
    if (size && size != Py_None) {
      wanted = PyLong_AsSsize_t(size);
      if (wanted == -1 && PyErr_Occurred()) throw py::error_already_set();
    }
    const Rows& rows = s.LiveRows();
    // Clamped to the rows left, then to zero. With 10 rows, fetched at 8 and 5 wanted, n is 2. A
    // negative request gives 0, so the position never moves back.
    const std::int64_t n = std::max<std::int64_t>(0, std::min<std::int64_t>(wanted, rows.count() - s.fetched));
    PyObject* out = RowList(rows, s.fetched, n);
    s.fetched += n;
    return out;
  });
}

PyObject* Enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

// Closes whether or not the with block raised, and returns False so that an exception goes on to
// the caller. The None from Close is a new reference and has to be dropped.
PyObject* Exit(PyObject* self, PyObject*) {
  Py_DECREF(Close(StateOf(self)));
  Py_RETURN_FALSE;
}

PyObject* FromFile(PyObject*, PyObject* args, PyObject* kwargs) {
  return Guarded([&] {
    int fd = -1;
    unsigned long long offset = 0, size = 0;
    char* keywords[] = {const_cast<char*>("fd"), const_cast<char*>("offset"), const_cast<char*>("size"), nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i|KK:FromFile", keywords, &fd, &offset, &size))
      throw py::error_already_set();
    // No slice given: the whole file.
    if (offset == 0 && size == 0) return NewRecordset(tc::Recordset::FromFile(fd));
    return NewRecordset(tc::Recordset::FromFile(fd, offset, size));
  });
}

PyObject* TypeName(PyObject*, PyObject* args, PyObject* kwargs) {
  return Guarded([&] {
    const long code = PyLong_AsLong(OneArgument(args, kwargs, "type_code", "O:TypeName"));
    if (code == -1 && PyErr_Occurred()) throw py::error_already_set();
    return Utf8(tc::TypeName(static_cast<int>(code))).release().ptr();
  });
}

// Sequence protocol.
Py_ssize_t Length(PyObject* self) {
  // A length slot reports failure as -1 with an error set, so it can't use Guarded, which yields
  // objects. Python also uses the length for truth tests: an empty record set is false, and
  // testing a closed one raises.
  try {
    return static_cast<Py_ssize_t>(StateOf(self).Live().RecordCount());
  } catch (...) {
    RaiseCurrentException();
    return -1;
  }
}

PyObject* Item(PyObject* self, Py_ssize_t row) {
  return Guarded([&] {
    const Rows& rows = StateOf(self).LiveRows();
    if (row < 0) row += static_cast<Py_ssize_t>(rows.count());
    if (row < 0 || row >= rows.count()) throw py::index_error("row out of range");
    return rows.Row(row);
  });
}

PyObject* Subscript(PyObject* self, PyObject* key) {
  if (!PyIndex_Check(key)) {
    PyErr_Format(PyExc_TypeError, "record set indices must be integers, not %.200s", Py_TYPE(key)->tp_name);
    return nullptr;
  }
  // Passing IndexError makes an integer too big for Py_ssize_t raise instead of being clipped.
  // Negative values go on unchanged, as Item adds the count: with 3 rows, -1 reads row 2, and -4
  // ends as -1, out of range.
  const Py_ssize_t row = PyNumber_AsSsize_t(key, PyExc_IndexError);
  if (row == -1 && PyErr_Occurred()) return nullptr;
  return Item(self, row);
}

// Properties.
PyObject* GetFields(PyObject* self, void*) {
  return Guarded([&] { return Fields(StateOf(self)).release().ptr(); });
}

PyObject* GetDescription(PyObject* self, void*) {
  return Guarded([&] {
    const tc::Recordset& r = StateOf(self).Live();
    py::tuple out(r.FieldCount());
    for (std::size_t i = 0; i < r.FieldCount(); ++i) {
      const auto size = r.FieldDefinedSize(i);
      // The order is DB-API's: name, type code, display size, internal size, precision, scale,
      // null_ok. A defined size of 0 is reported as None.
      out[i] = py::make_tuple(Utf8(r.FieldName(i)), r.FieldType(i), py::none(),
                              size ? py::object(py::int_(size)) : py::none(), py::none(), py::none(),
                              r.FieldNullable(i));
    }
    return out.release().ptr();
  });
}

PyObject* GetRowCount(PyObject* self, void*) { return NoArgs<RecordCount>(self, nullptr); }

PyObject* GetArraySize(PyObject* self, void*) { return PyLong_FromSsize_t(StateOf(self).arraysize); }

// CPython passes a null value for a del statement, hence the first test. Negative sizes are
// accepted here, and FetchMany turns them into an empty list.
int SetArraySize(PyObject* self, PyObject* value, void*) {
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "arraysize cannot be deleted");
    return -1;
  }
  const Py_ssize_t size = PyLong_AsSsize_t(value);
  if (size == -1 && PyErr_Occurred()) return -1;
  StateOf(self).arraysize = size;
  return 0;
}

// Weak references go first, since their callbacks may run Python code and the state should still
// be intact. The state needs an explicit destructor because tp_free only returns memory. The type
// is read before the object is freed and released last, as each instance of a heap type owns a
// reference to it.
void Dealloc(PyObject* self) {
  auto* object = reinterpret_cast<RecordsetObject*>(self);
  if (object->weakrefs) PyObject_ClearWeakRefs(self);
  object->state.~State();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// These flags make CPython pass three arguments instead of PyCFunction's two, so a table entry's
// flags must match its function's signature.
constexpr int kKeywords = METH_VARARGS | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"FromFile", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(FromFile)), kKeywords | METH_STATIC,
     "FromFile(fd, offset=0, size=0) -> Recordset\n\nMaps and validates the sealed record-set file behind fd (the "
     "caller keeps fd): the whole file, or the size bytes at offset, as FileOffset() and FileSize() of another "
     "record set give them."},
    {"TypeName", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(TypeName)), kKeywords | METH_STATIC,
     "TypeName(type_code) -> str\n\n'adVarWChar' style name of a field type code."},
    {"FileDescriptor", NoArgs<FileDescriptor>, METH_NOARGS,
     "The sealed file the rows are mapped from (small lists share a file: see FileOffset)."},
    {"FileOffset", NoArgs<FileOffset>, METH_NOARGS, "Where in FileDescriptor()'s file the rows begin."},
    {"FileSize", NoArgs<FileSize>, METH_NOARGS, "How many bytes of the file the rows take."},
    {"FieldCount", NoArgs<FieldCount>, METH_NOARGS, nullptr},
    {"Field", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Field)), kKeywords,
     "Field(index) -> Field"},
    {"RecordCount", NoArgs<RecordCount>, METH_NOARGS, nullptr},
    {"IsBOF", NoArgs<IsBOF>, METH_NOARGS, nullptr},
    {"IsEOF", NoArgs<IsEOF>, METH_NOARGS, nullptr},
    {"MoveFirst", NoArgs<MoveFirst>, METH_NOARGS, nullptr},
    {"MoveNext", NoArgs<MoveNext>, METH_NOARGS, nullptr},
    {"MovePrevious", NoArgs<MovePrevious>, METH_NOARGS, nullptr},
    {"MoveLast", NoArgs<MoveLast>, METH_NOARGS, nullptr},
    {"AbsolutePosition", NoArgs<AbsolutePosition>, METH_NOARGS, nullptr},
    {"Value", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Value)), kKeywords,
     "Value(field) -> value\n\nThe current record's value of a field (index or name)."},
    {"column", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Column)), kKeywords,
     "column(field) -> list\n\nEvery value of one field (index or name), as a list."},
    {"column_view", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ColumnView)), kKeywords,
     "column_view(field) -> memoryview\n\nAn int64 ('q') or double ('d') column as a read-only memoryview, without "
     "copying."},
    {"fetchone", NoArgs<FetchOne>, METH_NOARGS, nullptr},
    {"fetchmany", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(FetchMany)), kKeywords,
     "fetchmany(size=arraysize) -> list"},
    {"fetchall", NoArgs<FetchAll>, METH_NOARGS, nullptr},
    {"Close", NoArgs<Close>, METH_NOARGS, "Drops this object's hold on the rows. Idempotent."},
    {"close", NoArgs<Close>, METH_NOARGS, "Drops this object's hold on the rows. Idempotent."},
    {"__enter__", Enter, METH_NOARGS, nullptr},
    {"__exit__", Exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    {"fields", GetFields, nullptr, "The fields: a tuple of tarnwick.recordset.Field.", nullptr},
    {"description", GetDescription, nullptr, "DB-API 2.0 description: one 7-tuple per field.", nullptr},
    {"rowcount", GetRowCount, nullptr, "The number of rows.", nullptr},
    {"arraysize", GetArraySize, SetArraySize, "Rows fetchmany() returns by default.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(RecordsetObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// CPython tries the mapping slot before the sequence one, so obj[i] reaches Item through
// Subscript's type and overflow checks.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("A read-only record set mapped from the server's sealed file.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(Dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(Iter)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {Py_tp_members, members},
    {Py_sq_length, reinterpret_cast<void*>(Length)},
    {Py_sq_item, reinterpret_cast<void*>(Item)},
    {Py_mp_length, reinterpret_cast<void*>(Length)},
    {Py_mp_subscript, reinterpret_cast<void*>(Subscript)},
    {0, nullptr},
};

// Made only by the library (ComboList, Invoke, FromFile): Recordset() from
// Python would have no record set behind it.
PyType_Spec spec = {"tarnwick._tarnwick.Recordset", sizeof(RecordsetObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

}  // namespace

// Registers the buffer exporter that ColumnView casts to, then creates the record set type. The
// const_casts only satisfy buffer_info's pointer type; the final true marks the buffer read-only
// and has to stay, because the columns are const.
bool InitRecordsetType(py::module_& m) {
  py::class_<ColumnBuffer>(m, "_ColumnBuffer", py::buffer_protocol()).def_buffer([](ColumnBuffer& b) {
    const tc::ColumnData& c = b.column;
    if (c.storage == tc::ColumnStorage::kInt64)
      return py::buffer_info(const_cast<std::int64_t*>(c.int64s), static_cast<py::ssize_t>(c.rows), true);
    return py::buffer_info(const_cast<double*>(c.float64s), static_cast<py::ssize_t>(c.rows), true);
  });
  // PyModule_AddObject takes over this reference only when it succeeds, so the failure branch
  // below has to drop it.
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) return false;
  recordset_type = reinterpret_cast<PyTypeObject*>(type);
  // The module keeps the type; the reference taken here is the module's.
  return PyModule_AddObject(m.ptr(), "Recordset", type) == 0 || (Py_DECREF(type), false);
}

PyObject* NewRecordset(std::shared_ptr<tc::Recordset> rs) {
  if (!rs) return None();
  PyObject* self = PyType_GenericAlloc(recordset_type, 0);
  if (!self) return nullptr;
  auto* object = reinterpret_cast<RecordsetObject*>(self);
  // The allocation is zero-filled but runs no constructors, so State is built in place rather than
  // assigned. fetched and arraysize take their defaults, 0 and 1.
  new (&object->state) State{std::move(rs), nullptr};
  object->weakrefs = nullptr;
  return self;
}

}  // namespace tarnwick::python
