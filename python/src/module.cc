// tarnwick._tarnwick: the Python binding of the C++ client library
// (libtarnwick-client, <tarnwick/client.h>). Transport, the message loop,
// seals and block validation, the state page and the list cache are the
// library's; this file only turns its objects into Python ones.
//
// Threading: every call that may wait (a call to the server, Process,
// RunUntil) releases the GIL; event handlers and RunUntil's condition take
// it back on the calling thread. The library is not thread-safe: a session
// and its objects belong to one thread, as in C++.
//
// Rows: a record set's rows become tuples in one pass over the mapped block
// (rows.h), never through a Python call per field. Every Python object that
// reads the block (record set, row iterator, column view) holds the
// library's record set, so the mapping lives as long as any of them.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tarnwick/client.h>

#include "rows.h"

namespace py = pybind11;
namespace tc = tarnwick::client;

namespace tarnwick::python {
namespace {

constexpr std::int32_t kRecordsetClosed = static_cast<std::int32_t>(0x800A0E78);
constexpr std::int32_t kNoSuchField = static_cast<std::int32_t>(0x800A0CC1);
constexpr std::int32_t kDisconnected = static_cast<std::int32_t>(0x80010108);
constexpr std::int32_t kFail = static_cast<std::int32_t>(0x80004005);
constexpr std::int32_t kUnexpected = static_cast<std::int32_t>(0x8000FFFF);

// tarnwick.errors.AutomationError, looked up once the package is importable.
// The reference is kept for the interpreter's life.
py::handle AutomationErrorType() {
  static py::handle type = py::object(py::module_::import("tarnwick.errors").attr("AutomationError")).release();
  return type;
}

py::str Utf8(std::string_view s) {
  return py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// The library's error as tarnwick.AutomationError. Needs the GIL.
py::object ToPython(const tc::AutomationError& e) {
  return AutomationErrorType()(e.number(), Utf8(e.source()), Utf8(e.description()), Utf8(e.help_file()),
                               e.help_context());
}

void RaiseAutomationError(const tc::AutomationError& e) {
  py::object error = ToPython(e);
  PyErr_SetObject(AutomationErrorType().ptr(), error.ptr());
}

// A Python object held by a C++ callback. The library may drop its
// callbacks while the GIL is released (a handler replaced inside a call),
// so the reference is dropped with the GIL taken.
class PyRef {
 public:
  explicit PyRef(py::object o) : o_(std::move(o)) {}
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() {
    if (!Py_IsInitialized()) {
      o_.release();  // the interpreter is gone: nothing left to free
      return;
    }
    py::gil_scoped_acquire gil;
    o_ = py::object();
  }
  const py::object& get() const { return o_; }
  void set(py::object o) { o_ = std::move(o); }

 private:
  py::object o_;
};

// Session.handler_error: where an exception of an event handler goes. None
// passes it to sys.unraisablehook (printed on stderr by default).
using ErrorReport = PyRef;

tc::AutomationError ReportHandlerFailure(py::error_already_set& e, const ErrorReport& report, const char* where);

// Reports a handler's exception and returns what the server is told. Never
// throws: whatever goes wrong while reporting is itself reported.
tc::AutomationError HandlerFailed(py::error_already_set& e, const ErrorReport& report, const char* where) {
  try {
    return ReportHandlerFailure(e, report, where);
  } catch (py::error_already_set& again) {
    again.restore();
    PyErr_WriteUnraisable(nullptr);
  } catch (...) {
    PyErr_Clear();
  }
  return tc::AutomationError(kFail, "Python", std::string(where) + " failed");
}

tc::AutomationError ReportHandlerFailure(py::error_already_set& e, const ErrorReport& report, const char* where) {
  std::optional<tc::AutomationError> to_server;
  const py::object& value = e.value();
  if (PyObject_IsInstance(value.ptr(), AutomationErrorType().ptr()) == 1) {
    to_server.emplace(value.attr("number").cast<std::int32_t>(), py::str(value.attr("source")).cast<std::string>(),
                      py::str(value.attr("description")).cast<std::string>(),
                      py::str(value.attr("help_file")).cast<std::string>(),
                      value.attr("help_context").cast<std::uint32_t>());
  } else {
    PyErr_Clear();
    to_server.emplace(kFail, "Python",
                      py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>() + ": " +
                          py::str(value).cast<std::string>());
  }
  PyErr_Clear();
  const py::object& handler = report.get();
  if (handler.is_none()) {
    e.restore();
    PyErr_WriteUnraisable(py::str(where).ptr());
  } else {
    try {
      handler(value);
    } catch (py::error_already_set& again) {
      again.restore();
      PyErr_WriteUnraisable(handler.ptr());
    }
  }
  return std::move(*to_server);
}

// A Python callable as a handler of the library: runs with the GIL, and a
// Python exception is reported and goes to the server as an error.
template <typename... Args>
std::function<void(const Args&...)> Handler(py::object f, std::shared_ptr<ErrorReport> report, const char* where) {
  if (f.is_none()) return nullptr;
  auto ref = std::make_shared<PyRef>(std::move(f));
  return [ref, report = std::move(report), where](const Args&... args) {
    py::gil_scoped_acquire gil;
    try {
      ref->get()(args...);
    } catch (py::error_already_set& e) {
      throw HandlerFailed(e, *report, where);
    }
  };
}

// A Python callable as a LoadFailed handler: handler(list, error), the
// error as tarnwick.AutomationError.
tc::ComboDB::LoadFailedHandler LoadFailedHandler(py::object f, std::shared_ptr<ErrorReport> report) {
  auto handler = Handler<std::string, py::object>(std::move(f), std::move(report), "LoadFailed handler");
  if (!handler) return nullptr;
  return [handler = std::move(handler)](const std::string& list, const tc::AutomationError& e) {
    py::gil_scoped_acquire gil;
    handler(list, ToPython(e));
  };
}

// ---------------------------------------------------------------------
// Record sets

// The library's record set in Python: the rows (Rows, rows.h), the
// navigation of the library's record set and a DB-API reading position.
struct PyRecordset {
  std::shared_ptr<tc::Recordset> rs;
  // Made on the first read of rows: a ComboList answered from the list
  // cache and only counted or viewed never needs it.
  mutable std::shared_ptr<const Rows> rows;
  std::int64_t fetched = 0;  // fetchone/fetchmany/fetchall position
  Py_ssize_t arraysize = 1;

  explicit PyRecordset(std::shared_ptr<tc::Recordset> r) : rs(std::move(r)) {}

  tc::Recordset& Live() const {
    if (!rs) throw tc::AutomationError(kRecordsetClosed, "Tarnwick.Recordset", "The record set is closed.");
    return *rs;
  }
  const std::shared_ptr<const Rows>& SharedRows() const {
    Live();
    if (!rows) rows = std::make_shared<const Rows>(rs);
    return rows;
  }
  const Rows& LiveRows() const { return *SharedRows(); }
  void Close() {
    rs.reset();
    rows.reset();
  }

  std::size_t FieldOf(const py::handle& field) const {
    const tc::Recordset& r = Live();
    if (py::isinstance<py::str>(field)) {
      const std::string name = field.cast<std::string>();
      if (auto i = r.FieldIndex(name)) return *i;
      throw tc::AutomationError(kNoSuchField, "Tarnwick.Recordset", "The record set has no field " + name + ".");
    }
    const auto i = field.cast<std::int64_t>();
    if (i < 0 || static_cast<std::size_t>(i) >= r.FieldCount())
      throw tc::AutomationError(kNoSuchField, "Tarnwick.Recordset", "The field index is out of range.");
    return static_cast<std::size_t>(i);
  }
};

py::object WrapRecordset(std::shared_ptr<tc::Recordset> rs) {
  if (!rs) return py::none();
  return py::cast(PyRecordset(std::move(rs)));
}

py::object FieldType() {
  static py::handle type = py::object(py::module_::import("tarnwick.recordset").attr("Field")).release();
  return py::reinterpret_borrow<py::object>(type);
}

py::tuple Fields(const PyRecordset& self) {
  const tc::Recordset& r = self.Live();
  py::tuple out(r.FieldCount());
  const py::object field = FieldType();
  for (std::size_t i = 0; i < r.FieldCount(); ++i)
    out[i] = field(Utf8(r.FieldName(i)), r.FieldType(i), r.FieldDefinedSize(i), r.FieldNullable(i));
  return out;
}

// A row list [first, first + count) built in one pass.
py::list RowList(const Rows& rows, std::int64_t first, std::int64_t count) {
  PyObject* list = rows.List(first, count);
  if (!list) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(list);
}

// The exporter behind Recordset.column_view: a buffer over one int64 or
// double column of the block; it holds the rows, so the memoryview keeps
// the mapping alive.
struct ColumnBuffer {
  std::shared_ptr<tc::Recordset> rs;
  tc::ColumnData column;
};

// ---------------------------------------------------------------------
// Sessions and objects

// One object of the library, shared by its Python proxy and (weakly) by its
// session: Release and Session.Close end it, which also drops its handlers.
// The handlers often refer to the proxy itself, a cycle that Python's
// collector cannot see through the library; ending the object breaks it.
// Calls hold their own reference, so an object released by a handler
// while one of its calls waits ends when that call returns.
using ObjectSlot = std::shared_ptr<tc::ComboDB>;

struct PySession {
  std::optional<tc::Session> session;
  std::shared_ptr<ErrorReport> errors = std::make_shared<ErrorReport>(py::none());
  std::vector<std::weak_ptr<ObjectSlot>> objects;
  // The disconnection handlers added from Python: Close drops them, since
  // they often refer to the session (a cycle through the library).
  std::vector<tc::HandlerId> handlers;

  // A handle of its own for each call: Close inside a handler leaves the
  // waiting call's session alive until it returns.
  tc::Session Live() const {
    if (!session)
      throw tc::AutomationError(kDisconnected, "Tarnwick.Bus", "The bus connection is closed: the session was closed.");
    return *session;
  }
  // Ends every object (each sends Release without waiting) and drops the
  // connection: the server then forgets this client.
  void Close() {
    for (auto& weak : objects)
      if (auto slot = weak.lock()) slot->reset();
    objects.clear();
    if (session) {
      session->OnDisconnected(nullptr);
      for (tc::HandlerId id : handlers) session->RemoveHandler(id);
    }
    handlers.clear();
    session.reset();
  }
};

struct PyComboDB {
  std::shared_ptr<ObjectSlot> db = std::make_shared<ObjectSlot>();
  std::shared_ptr<ErrorReport> errors;
  std::string path, server;  // kept: they stay readable after Release

  std::shared_ptr<tc::ComboDB> Live() const {
    if (!*db) throw tc::AutomationError(kUnexpected, "Tarnwick.Client", "The object was released.");
    return *db;
  }
  void Release() {
    std::shared_ptr<tc::ComboDB> object = std::move(*db);
    if (!object) return;
    py::gil_scoped_release nogil;
    object->Release();
  }
};

std::string TransportName(tc::Transport t) { return t == tc::Transport::kDirect ? "direct" : "bus"; }

tc::SessionOptions Options(const py::object& direct, bool cache_lists) {
  tc::SessionOptions o;
  o.direct = direct.is_none() ? true : direct.cast<bool>();
  o.cache_lists = cache_lists;
  return o;
}

tc::Arg ToArg(const py::handle& v) {
  if (py::isinstance<py::bool_>(v)) return tc::Arg(v.cast<bool>());
  if (py::isinstance<py::int_>(v)) {
    const auto i = v.cast<std::int64_t>();
    if (i >= INT32_MIN && i <= INT32_MAX) return tc::Arg(static_cast<std::int32_t>(i));
    return tc::Arg(i);
  }
  if (py::isinstance<py::float_>(v)) return tc::Arg(v.cast<double>());
  if (py::isinstance<py::str>(v)) return tc::Arg(v.cast<std::string>());
  if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v)) {
    std::vector<std::string> texts;
    for (const py::handle& item : v) {
      if (!py::isinstance<py::str>(item)) throw py::type_error("Invoke takes a list of str only");
      texts.push_back(item.cast<std::string>());
    }
    return tc::Arg(std::move(texts));
  }
  throw py::type_error("Invoke takes bool, int, float, str or a list of str, not " +
                       py::str(py::type::handle_of(v).attr("__name__")).cast<std::string>());
}

}  // namespace

void Bind(py::module_& m) {
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const tc::AutomationError& e) {
      RaiseAutomationError(e);
    }
  });

  m.attr("__version__") = TARNWICK_VERSION_STRING;
  m.def("type_name", &tc::TypeName, py::arg("type_code"), "'adVarWChar' style name of a field type code.");

  py::class_<ColumnBuffer>(m, "_ColumnBuffer", py::buffer_protocol())
      .def_buffer([](ColumnBuffer& b) -> py::buffer_info {
        const tc::ColumnData& c = b.column;
        if (c.storage == tc::ColumnStorage::kInt64)
          return py::buffer_info(const_cast<std::int64_t*>(c.int64s), static_cast<py::ssize_t>(c.rows), true);
        return py::buffer_info(const_cast<double*>(c.float64s), static_cast<py::ssize_t>(c.rows), true);
      });

  py::class_<PyRecordset>(m, "Recordset", "A read-only record set mapped from the server's sealed file.")
      .def_static(
          "FromFile", [](int fd) { return PyRecordset(tc::Recordset::FromFile(fd)); }, py::arg("fd"),
          "Maps and validates the sealed record-set file behind fd (the caller keeps fd).")
      .def("FileDescriptor", [](const PyRecordset& s) { return s.Live().FileDescriptor(); })
      .def_property_readonly("fields", &Fields)
      .def("FieldCount", [](const PyRecordset& s) { return s.Live().FieldCount(); })
      .def(
          "Field",
          [](const PyRecordset& s, py::ssize_t i) {
            const py::tuple fields = Fields(s);
            if (i < 0) i += static_cast<py::ssize_t>(fields.size());
            if (i < 0 || i >= static_cast<py::ssize_t>(fields.size())) throw py::index_error("field out of range");
            return py::object(fields[static_cast<std::size_t>(i)]);
          },
          py::arg("index"))
      .def_static("TypeName", &tc::TypeName, py::arg("type_code"))
      // Navigation
      .def("RecordCount", [](const PyRecordset& s) { return s.Live().RecordCount(); })
      .def("IsBOF", [](const PyRecordset& s) { return s.Live().IsBOF(); })
      .def("IsEOF", [](const PyRecordset& s) { return s.Live().IsEOF(); })
      .def("MoveFirst", [](PyRecordset& s) { s.Live().MoveFirst(); })
      .def("MoveNext", [](PyRecordset& s) { s.Live().MoveNext(); })
      .def("MovePrevious", [](PyRecordset& s) { s.Live().MovePrevious(); })
      .def("MoveLast", [](PyRecordset& s) { s.Live().MoveLast(); })
      .def("AbsolutePosition", [](const PyRecordset& s) { return s.Live().AbsolutePosition(); })
      .def(
          "Value",
          [](const PyRecordset& s, const py::handle& field) {
            const std::size_t i = s.FieldOf(field);
            tc::Recordset& r = s.Live();
            r.Value(i);  // the library's checks: no current record
            return py::reinterpret_steal<py::object>(s.LiveRows().Cell(i, r.AbsolutePosition() - 1));
          },
          py::arg("field"))
      // Sequence of rows
      .def("__len__", [](const PyRecordset& s) { return s.Live().RecordCount(); })
      .def("__getitem__",
           [](const PyRecordset& s, std::int64_t row) {
             const Rows& rows = s.LiveRows();
             if (row < 0) row += rows.count();
             if (row < 0 || row >= rows.count()) throw py::index_error("row out of range");
             return py::reinterpret_steal<py::object>(rows.Row(row));
           })
      .def("__iter__",
           [](const PyRecordset& s) {
             return py::reinterpret_steal<py::object>(NewRowIterator(s.SharedRows()));
           })
      .def(
          "column",
          [](const PyRecordset& s, const py::handle& field) {
            PyObject* list = s.LiveRows().ColumnList(s.FieldOf(field));
            if (!list) throw py::error_already_set();
            return py::reinterpret_steal<py::list>(list);
          },
          py::arg("field"), "Every value of one field (index or name), as a list.")
      .def(
          "column_view",
          [](const PyRecordset& s, const py::handle& field) {
            const std::size_t i = s.FieldOf(field);
            tc::ColumnData c = s.Live().Column(i);
            if (c.storage == tc::ColumnStorage::kBytes)
              throw py::type_error("column_view: field " + std::to_string(i) + " holds text or bytes");
            return py::memoryview(py::cast(ColumnBuffer{s.rs, c}));
          },
          py::arg("field"), "An int64 ('q') or double ('d') column as a read-only memoryview, without copying.")
      // DB-API 2.0 reading
      .def_property_readonly("description",
                             [](const PyRecordset& s) {
                               const tc::Recordset& r = s.Live();
                               py::tuple out(r.FieldCount());
                               for (std::size_t i = 0; i < r.FieldCount(); ++i) {
                                 const auto size = r.FieldDefinedSize(i);
                                 out[i] = py::make_tuple(Utf8(r.FieldName(i)), r.FieldType(i), py::none(),
                                                         size ? py::object(py::int_(size)) : py::none(), py::none(),
                                                         py::none(), r.FieldNullable(i));
                               }
                               return out;
                             })
      .def_property_readonly("rowcount", [](const PyRecordset& s) { return s.Live().RecordCount(); })
      .def_readwrite("arraysize", &PyRecordset::arraysize)
      .def("fetchone",
           [](PyRecordset& s) -> py::object {
             const Rows& rows = s.LiveRows();
             if (s.fetched >= rows.count()) return py::none();
             return py::reinterpret_steal<py::object>(rows.Row(s.fetched++));
           })
      .def(
          "fetchmany",
          [](PyRecordset& s, std::optional<Py_ssize_t> size) {
            const Rows& rows = s.LiveRows();
            const std::int64_t n = std::max<std::int64_t>(0, std::min<std::int64_t>(size.value_or(s.arraysize),
                                                                                     rows.count() - s.fetched));
            py::list out = RowList(rows, s.fetched, n);
            s.fetched += n;
            return out;
          },
          py::arg("size") = py::none())
      .def("fetchall",
           [](PyRecordset& s) {
             const Rows& rows = s.LiveRows();
             py::list out = RowList(rows, s.fetched, rows.count() - s.fetched);
             s.fetched = rows.count();
             return out;
           })
      // Lifetime
      .def("Close", &PyRecordset::Close, "Drops this object's hold on the rows. Idempotent.")
      .def("close", &PyRecordset::Close)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PyRecordset& s, py::args) {
        s.Close();
        return false;
      });

  py::class_<PyComboDB>(m, "ComboDB", "A proxy for one ADComboDB object; made by Session.CreateObject().")
      .def(
          "Init",
          [](PyComboDB& s, std::int32_t pDmy) {
            py::gil_scoped_release nogil;
            s.Live()->Init(pDmy);
          },
          py::arg("pDmy") = 0)
      .def(
          "AddComboList",
          [](PyComboDB& s, const std::string& connectstring, const std::string& tableorquery,
             const std::string& columnvisible, const std::string& columnItemData, const std::string& wherepart) {
            py::gil_scoped_release nogil;
            s.Live()->AddComboList(connectstring, tableorquery, columnvisible, columnItemData, wherepart);
          },
          py::arg("connectstring"), py::arg("tableorquery"), py::arg("columnvisible"), py::arg("columnItemData"),
          py::arg("wherepart") = "")
      .def(
          "Refresh",
          [](PyComboDB& s, const std::string& tableorquery) {
            py::gil_scoped_release nogil;
            s.Live()->Refresh(tableorquery);
          },
          py::arg("tableorquery") = "")
      .def(
          "ComboList",
          [](PyComboDB& s, const std::string& tableorquery) {
            std::shared_ptr<tc::Recordset> rs;
            {
              py::gil_scoped_release nogil;
              rs = s.Live()->ComboList(tableorquery);
            }
            return WrapRecordset(std::move(rs));
          },
          py::arg("tableorquery"), "The list's Recordset, or None when no list of that name is registered.")
      .def(
          "GetIDsOfNames",
          [](PyComboDB& s, const std::vector<std::string>& names) {
            py::gil_scoped_release nogil;
            return s.Live()->GetIDsOfNames(names);
          },
          py::arg("names"))
      .def(
          "Invoke",
          [](PyComboDB& s, std::int32_t dispid, std::uint16_t flags, const py::iterable& args,
             const std::vector<std::int32_t>& named_positions) {
            std::vector<tc::Arg> converted;
            for (const py::handle& a : args) converted.push_back(ToArg(a));
            std::optional<std::shared_ptr<tc::Recordset>> result;
            {
              py::gil_scoped_release nogil;
              result = s.Live()->Invoke(dispid, flags, converted, named_positions);
            }
            py::list out;
            if (result) out.append(WrapRecordset(std::move(*result)));
            return out;
          },
          py::arg("dispid"), py::arg("flags"), py::arg("args") = py::tuple(),
          py::arg("named_positions") = std::vector<std::int32_t>{},
          "Calls a member by DISPID. Returns [] for methods, [Recordset or None] for ComboList.")
      .def("Direct", [](PyComboDB& s) { return s.Live()->Direct(); })
      .def_property_readonly("Path", [](const PyComboDB& s) { return s.path; })
      .def_property_readonly("Server", [](const PyComboDB& s) { return s.server; })
      .def(
          "OnDataSourceReady",
          [](PyComboDB& s, py::object f) {
            auto h = Handler<std::string>(std::move(f), s.errors, "DataSourceReady handler");
            py::gil_scoped_release nogil;
            s.Live()->OnDataSourceReady(std::move(h));
          },
          py::arg("handler"), "handler(name) runs when a list has loaded (None removes it).")
      .def(
          "OnReady",
          [](PyComboDB& s, py::object f) {
            auto h = Handler<>(std::move(f), s.errors, "Ready handler");
            py::gil_scoped_release nogil;
            s.Live()->OnReady(std::move(h));
          },
          py::arg("handler"), "handler() runs when a load pass has ended (None removes it).")
      .def(
          "AddDataSourceReadyHandler",
          [](PyComboDB& s, py::function f) {
            auto h = Handler<std::string>(std::move(f), s.errors, "DataSourceReady handler");
            py::gil_scoped_release nogil;
            return s.Live()->AddDataSourceReadyHandler(std::move(h));
          },
          py::arg("handler"))
      .def(
          "AddReadyHandler",
          [](PyComboDB& s, py::function f) {
            auto h = Handler<>(std::move(f), s.errors, "Ready handler");
            py::gil_scoped_release nogil;
            return s.Live()->AddReadyHandler(std::move(h));
          },
          py::arg("handler"))
      .def(
          "OnLoadFailed",
          [](PyComboDB& s, py::object f) {
            auto h = LoadFailedHandler(std::move(f), s.errors);
            py::gil_scoped_release nogil;
            s.Live()->OnLoadFailed(std::move(h));
          },
          py::arg("handler"),
          "handler(name, error) runs when a load pass the server started by itself fails (None removes it). "
          "Opt-in: the server sends these only once a handler is set.")
      .def(
          "AddLoadFailedHandler",
          [](PyComboDB& s, py::function f) {
            auto h = LoadFailedHandler(std::move(f), s.errors);
            py::gil_scoped_release nogil;
            return s.Live()->AddLoadFailedHandler(std::move(h));
          },
          py::arg("handler"))
      .def("RemoveHandler", [](PyComboDB& s, tc::HandlerId id) { return s.Live()->RemoveHandler(id); })
      .def("Unadvise",
           [](PyComboDB& s) {
             py::gil_scoped_release nogil;
             s.Live()->Unadvise();
           })
      .def("Release", &PyComboDB::Release, "Ends the object in the server and drops its handlers. Idempotent.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PyComboDB& s, py::args) {
        s.Release();
        return false;
      });

  py::class_<PySession>(m, "Session", "A connection to the server, shared by its ComboDB objects.")
      .def_static(
          "Connect",
          [](py::object direct, bool cache_lists) {
            const tc::SessionOptions o = Options(direct, cache_lists);
            PySession s;
            py::gil_scoped_release nogil;
            s.session.emplace(tc::Session::Connect(o));
            return s;
          },
          py::arg("direct") = py::none(), py::arg("cache_lists") = true,
          "The session bus. direct=False (or TARNWICK_NO_DIRECT=1) keeps every object on the bus; "
          "cache_lists=False (or TARNWICK_NO_LIST_CACHE=1) makes every ComboList a call.")
      .def_static(
          "ConnectTo",
          [](const std::string& address, py::object direct, bool cache_lists) {
            const tc::SessionOptions o = Options(direct, cache_lists);
            PySession s;
            py::gil_scoped_release nogil;
            s.session.emplace(tc::Session::ConnectTo(address, o));
            return s;
          },
          py::arg("address"), py::arg("direct") = py::none(), py::arg("cache_lists") = true,
          "The bus daemon at a D-Bus address such as 'unix:path=/run/...'.")
      .def("CreateObject",
           [](PySession& s) {
             PyComboDB db;
             db.errors = s.errors;
             tc::Session live = s.Live();
             {
               py::gil_scoped_release nogil;
               *db.db = std::shared_ptr<tc::ComboDB>(live.CreateObject());
             }
             db.path = (*db.db)->Path();
             db.server = (*db.db)->Server();
             std::erase_if(s.objects, [](const auto& w) { return w.expired(); });
             s.objects.push_back(db.db);
             return db;
           })
      .def("CurrentTransport", [](PySession& s) { return TransportName(s.Live().CurrentTransport()); })
      .def("UniqueName", [](PySession& s) { return s.Live().UniqueName(); })
      .def(
          "SetCallTimeout",
          [](PySession& s, double seconds) {
            s.Live().SetCallTimeout(std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6)));
          },
          py::arg("seconds"))
      .def(
          "OnDisconnected",
          [](PySession& s, py::object f) {
            auto h = Handler<>(std::move(f), s.errors, "Disconnected handler");
            s.Live().OnDisconnected(std::move(h));
          },
          py::arg("handler"),
          "handler() runs once when the server of the session's objects has gone (None removes it); "
          "it runs inside Process() or a call's wait.")
      .def(
          "AddDisconnectedHandler",
          [](PySession& s, py::function f) {
            const tc::HandlerId id = s.Live().AddDisconnectedHandler(Handler<>(std::move(f), s.errors, "Disconnected handler"));
            s.handlers.push_back(id);
            return id;
          },
          py::arg("handler"))
      .def(
          "RemoveHandler",
          [](PySession& s, tc::HandlerId id) {
            std::erase(s.handlers, id);
            return s.Live().RemoveHandler(id);
          },
          py::arg("id"))
      .def("Connected", [](PySession& s) { return s.session && s.session->Connected(); },
           "False once the server (or the bus) has gone, until CreateObject reaches a server again; "
           "False after Close().")
      .def("Fd", [](PySession& s) { return s.Live().Fd(); })
      .def("Fds", [](PySession& s) { return s.Live().Fds(); })
      .def("TimeoutMs", [](PySession& s) { return s.Live().TimeoutMs(); })
      .def("Process",
           [](PySession& s) {
             tc::Session live = s.Live();
             py::gil_scoped_release nogil;
             live.Process();
           })
      .def(
          "RunUntil",
          [](PySession& s, py::function done, double timeout) {
            tc::Session live = s.Live();
            // A condition that raises ends the wait; its exception is
            // raised here once the GIL is back.
            std::shared_ptr<py::error_already_set> failed;
            bool result;
            {
              py::gil_scoped_release nogil;
              result = live.RunUntil(
                  [&]() {
                    py::gil_scoped_acquire gil;
                    if (failed) return true;
                    try {
                      return py::bool_(done()).cast<bool>();
                    } catch (py::error_already_set& e) {
                      failed = std::make_shared<py::error_already_set>(std::move(e));
                      return true;
                    }
                  },
                  std::chrono::milliseconds(static_cast<std::int64_t>(timeout * 1000)));
            }
            if (failed) throw std::move(*failed);
            return result;
          },
          py::arg("done"), py::arg("timeout"), "Serves events until done() holds or timeout seconds pass.")
      .def_property(
          "handler_error", [](PySession& s) { return s.errors->get(); },
          [](PySession& s, py::object f) { s.errors->set(std::move(f)); },
          "Called with the exception when an event handler raises (None: sys.unraisablehook).")
      .def("Close", &PySession::Close, "Ends every object of the session and the connection. Idempotent.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PySession& s, py::args) {
        s.Close();
        return false;
      });
}

}  // namespace tarnwick::python

PYBIND11_MODULE(_tarnwick, m) {
  m.doc() = "The binding of the Tarnwick C++ client library; use the tarnwick package.";
  if (!tarnwick::python::InitRows(m)) throw py::error_already_set();
  tarnwick::python::Bind(m);
}
