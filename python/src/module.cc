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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <tarnwick/client.h>

#include "interop.h"
#include "recordset_type.h"
#include "rows.h"

namespace py = pybind11;
namespace tc = tarnwick::client;

namespace tarnwick::python {
namespace {

namespace errors = tarnwick::errors;
using errors::kDisconnected;
using errors::kFail;
using errors::kUnexpected;
using errors::kWrongThread;

// tarnwick.errors.AutomationError, looked up once the package is importable.
// The reference is kept for the interpreter's life.
py::handle AutomationErrorType() {
  static py::handle type = py::object(py::module_::import("tarnwick.errors").attr("AutomationError")).release();
  return type;
}

// The library's error as tarnwick.AutomationError. Needs the GIL.
py::object ToPython(const tc::AutomationError& e) {
  return AutomationErrorType()(e.number(), Utf8(e.source()), Utf8(e.description()), Utf8(e.help_file()),
                               e.help_context());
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
  return tc::AutomationError(kFail, errors::source::kPython, std::string(where) + " failed");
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
    to_server.emplace(kFail, errors::source::kPython,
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

// The library's record set (null: None) as a Python object; recordset_type.h.
py::object WrapRecordset(std::shared_ptr<tc::Recordset> rs) {
  PyObject* object = NewRecordset(std::move(rs));
  if (!object) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(object);
}

// ---------------------------------------------------------------------
// Sessions and objects

// Which Python thread is inside the library for a session and its objects.
// The library is not thread-safe and every call that may wait gives up the
// GIL, so another Python thread could otherwise enter it meanwhile and
// corrupt the connection; it is refused with RPC_E_WRONG_THREAD instead.
// The thread inside may re-enter (event handlers call the server). Changed
// only with the GIL held, by the thread inside.
class ThreadGate {
 public:
  void Check() const {
    if (depth_.load() > 0 && owner_.load() != std::this_thread::get_id())
      throw tc::AutomationError(kWrongThread, errors::source::kClient,
                                "The session is in use by another thread: a session and its objects belong to one "
                                "thread at a time.");
  }
  void Enter() {
    Check();
    if (depth_.load() == 0) owner_.store(std::this_thread::get_id());
    depth_.fetch_add(1);
  }
  void Leave() { depth_.fetch_sub(1); }

 private:
  std::atomic<std::thread::id> owner_{};
  std::atomic<int> depth_{0};
};

// A call into the library that may wait: holds the gate and gives up the
// GIL for its lifetime. Made with the GIL held.
class Waiting {
 public:
  explicit Waiting(std::shared_ptr<ThreadGate> gate) : gate_(std::move(gate)) {
    gate_->Enter();
    nogil_.emplace();
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  ~Waiting() {
    nogil_.reset();
    gate_->Leave();
  }

 private:
  std::shared_ptr<ThreadGate> gate_;
  std::optional<py::gil_scoped_release> nogil_;
};

// One object of the library, shared by its Python proxy and (weakly) by its
// session: Release and Session.Close end it, which also drops its handlers.
// The handlers often refer to the proxy itself, a cycle that Python's
// collector cannot see through the library; ending the object breaks it.
// Calls hold their own reference, so an object released by a handler
// while one of its calls waits ends when that call returns.
using ObjectSlot = std::shared_ptr<tc::ComboDB>;

struct PySession {
  std::optional<tc::Session> session;
  std::shared_ptr<ThreadGate> gate = std::make_shared<ThreadGate>();
  std::shared_ptr<ErrorReport> errors = std::make_shared<ErrorReport>(py::none());
  std::vector<std::weak_ptr<ObjectSlot>> objects;
  // The disconnection handlers added from Python: Close drops them, since
  // they often refer to the session (a cycle through the library).
  std::vector<tc::HandlerId> handlers;

  // A handle of its own for each call: Close inside a handler leaves the
  // waiting call's session alive until it returns.
  tc::Session Live() const {
    gate->Check();
    if (!session)
      throw tc::AutomationError(kDisconnected, errors::source::kBus, "The bus connection is closed: the session was closed.");
    return *session;
  }
  // Ends every object (each sends Release without waiting) and drops the
  // connection: the server then forgets this client.
  void Close() {
    gate->Check();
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
  std::shared_ptr<ThreadGate> gate;  // its session's
  std::string path, server;  // kept: they stay readable after Release

  std::shared_ptr<tc::ComboDB> Live() const {
    gate->Check();
    if (!*db) throw tc::AutomationError(kUnexpected, errors::source::kClient, "The object was released.");
    return *db;
  }
  void Release() {
    std::shared_ptr<tc::ComboDB> object = std::move(*db);
    if (!object) return;
    Waiting nogil(gate);
    object->Release();
  }
};

std::string TransportName(tc::Transport t) {
  switch (t) {
    case tc::Transport::kDirect: return "direct";
    case tc::Transport::kUserSocket: return "socket";
    case tc::Transport::kBus: break;
  }
  return "bus";
}

tc::Route RouteNamed(const std::string& route) {
  if (route == "any") return tc::Route::kAny;
  if (route == "bus") return tc::Route::kBus;
  if (route == "socket") return tc::Route::kUserSocket;
  throw py::value_error("route must be 'any', 'bus' or 'socket', not '" + route + "'");
}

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

// The PyComboDB behind `self`. An object of the bound type itself (every
// ComboDB the library hands out) is read straight from its instance record,
// about a tenth of what the generic caster costs per call; a subclass goes
// through the caster.
const PyComboDB& SelfOf(PyObject* self, const py::detail::type_info* type) {
  if (Py_TYPE(self) == type->type) {
    const auto v_h = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder(type, false);
    if (v_h && v_h.holder_constructed()) return *v_h.value_ptr<PyComboDB>();
  }
  py::detail::type_caster_generic caster(type);
  if (!caster.load(self, false) || !caster.value) throw py::type_error("ComboList() needs a ComboDB");
  return *static_cast<PyComboDB*>(caster.value);
}

// ComboDB.ComboList: the call a form makes most, and the one the list
// cache often answers in a couple of microseconds, so it is written against
// the C API. A cached answer is taken with the GIL held: giving the GIL up
// would cost more than the answer, and taking it back can wait for another
// thread's switch interval. Only a call to the server releases it.
PyObject* ComboListMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return Guarded([&]() -> PyObject* {
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    const bool by_keyword =
        keywords == 1 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "tableorquery") == 0;
    if (nargs + keywords != 1 || (keywords && !by_keyword))
      throw py::type_error("ComboList() takes one argument, tableorquery");
    PyObject* name = args[0];
    if (!PyUnicode_Check(name)) throw py::type_error("ComboList(): tableorquery must be str");
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (!text) throw py::error_already_set();
    const std::string list(text, static_cast<std::size_t>(size));
    // The binding's own type record, looked up once: py::cast would search
    // the registry of every bound type on each call.
    static const py::detail::type_info* const combo_db_type = py::detail::get_type_info(typeid(PyComboDB));
    const PyComboDB& proxy = SelfOf(self, combo_db_type);
    const std::shared_ptr<tc::ComboDB> db = proxy.Live();
    if (auto hit = db->CachedComboList(list)) return NewRecordset(std::move(*hit));
    std::shared_ptr<tc::Recordset> rs;
    {
      Waiting nogil(proxy.gate);
      rs = db->ComboList(list);
    }
    return NewRecordset(std::move(rs));
  });
}

}  // namespace

void RaiseAutomationError(const tc::AutomationError& e) {
  try {
    py::object error = ToPython(e);
    PyErr_SetObject(AutomationErrorType().ptr(), error.ptr());
  } catch (py::error_already_set& failed) {
    failed.restore();
  }
}

void Bind(py::module_& m) {
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const tc::AutomationError& e) {
      RaiseAutomationError(e);
    }
  });

  m.attr("__version__") = TARNWICK_VERSION_STRING;
  // The list of error numbers and sources (<tarnwick/errors.h>), from which
  // tarnwick.errors makes its constants: (name, value) pairs in list order.
  py::list numbers, sources;
  for (const auto& n : errors::kNumbers) numbers.append(py::make_tuple(n.name, n.number));
  for (const auto& s : errors::kSources) sources.append(py::make_tuple(s.name, s.text));
  m.attr("error_numbers") = numbers;
  m.attr("error_sources") = sources;
  m.def("type_name", &tc::TypeName, py::arg("type_code"), "'adVarWChar' style name of a field type code.");

  if (!InitRecordsetType(m)) throw py::error_already_set();

  auto combo_db = py::class_<PyComboDB>(m, "ComboDB", "A proxy for one ADComboDB object; made by Session.CreateObject().")
      .def(
          "Init",
          [](PyComboDB& s, std::int32_t pDmy) {
            Waiting nogil(s.gate);
            s.Live()->Init(pDmy);
          },
          py::arg("pDmy") = 0)
      .def(
          "AddComboList",
          [](PyComboDB& s, const std::string& connectstring, const std::string& tableorquery,
             const std::string& columnvisible, const std::string& columnItemData, const std::string& wherepart) {
            Waiting nogil(s.gate);
            s.Live()->AddComboList(connectstring, tableorquery, columnvisible, columnItemData, wherepart);
          },
          py::arg("connectstring"), py::arg("tableorquery"), py::arg("columnvisible"), py::arg("columnItemData"),
          py::arg("wherepart") = "")
      .def(
          "AddComboLists",
          [](PyComboDB& s, const std::vector<std::vector<std::string>>& lists) {
            std::vector<tc::ListToAdd> args;
            args.reserve(lists.size());
            for (const auto& l : lists) {
              if (l.size() != 4 && l.size() != 5)
                throw py::value_error(
                    "AddComboLists: each list is (connectstring, tableorquery, columnvisible, columnItemData"
                    "[, wherepart])");
              args.push_back({l[0], l[1], l[2], l[3], l.size() == 5 ? l[4] : std::string()});
            }
            Waiting nogil(s.gate);
            s.Live()->AddComboLists(args);
          },
          py::arg("lists"),
          "AddComboList for each (connectstring, tableorquery, columnvisible, columnItemData[, wherepart]), in "
          "one round trip; a failing list does not stop the ones after it, and the first failure is raised once "
          "all have been answered.")
      .def(
          "Refresh",
          [](PyComboDB& s, const std::string& tableorquery) {
            Waiting nogil(s.gate);
            s.Live()->Refresh(tableorquery);
          },
          py::arg("tableorquery") = "")
      .def(
          "GetIDsOfNames",
          [](PyComboDB& s, const std::vector<std::string>& names) {
            Waiting nogil(s.gate);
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
              Waiting nogil(s.gate);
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
            Waiting nogil(s.gate);
            s.Live()->OnDataSourceReady(std::move(h));
          },
          py::arg("handler"), "handler(name) runs when a list has loaded (None removes it).")
      .def(
          "OnReady",
          [](PyComboDB& s, py::object f) {
            auto h = Handler<>(std::move(f), s.errors, "Ready handler");
            Waiting nogil(s.gate);
            s.Live()->OnReady(std::move(h));
          },
          py::arg("handler"), "handler() runs when a load pass has ended (None removes it).")
      .def(
          "AddDataSourceReadyHandler",
          [](PyComboDB& s, py::function f) {
            auto h = Handler<std::string>(std::move(f), s.errors, "DataSourceReady handler");
            Waiting nogil(s.gate);
            return s.Live()->AddDataSourceReadyHandler(std::move(h));
          },
          py::arg("handler"))
      .def(
          "AddReadyHandler",
          [](PyComboDB& s, py::function f) {
            auto h = Handler<>(std::move(f), s.errors, "Ready handler");
            Waiting nogil(s.gate);
            return s.Live()->AddReadyHandler(std::move(h));
          },
          py::arg("handler"))
      .def(
          "OnLoadFailed",
          [](PyComboDB& s, py::object f) {
            auto h = LoadFailedHandler(std::move(f), s.errors);
            Waiting nogil(s.gate);
            s.Live()->OnLoadFailed(std::move(h));
          },
          py::arg("handler"),
          "handler(name, error) runs when a load pass the server started by itself fails (None removes it). "
          "Opt-in: the server sends these only once a handler is set.")
      .def(
          "AddLoadFailedHandler",
          [](PyComboDB& s, py::function f) {
            auto h = LoadFailedHandler(std::move(f), s.errors);
            Waiting nogil(s.gate);
            return s.Live()->AddLoadFailedHandler(std::move(h));
          },
          py::arg("handler"))
      .def("RemoveHandler", [](PyComboDB& s, tc::HandlerId id) { return s.Live()->RemoveHandler(id); })
      .def("Unadvise",
           [](PyComboDB& s) {
             Waiting nogil(s.gate);
             s.Live()->Unadvise();
           })
      .def("Release", &PyComboDB::Release, "Ends the object in the server and drops its handlers. Idempotent.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PyComboDB& s, py::args) {
        s.Release();
        return false;
      });

  // ComboList without the binding layer's dispatch: see ComboListMethod.
  static PyMethodDef combo_list = {"ComboList", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ComboListMethod)),
                                   METH_FASTCALL | METH_KEYWORDS,
                                   "ComboList(tableorquery) -> Recordset | None\n\n"
                                   "The list's Recordset, or None when no list of that name is registered."};
  combo_db.attr("ComboList") = py::reinterpret_steal<py::object>(
      PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(combo_db.ptr()), &combo_list));

  py::class_<PySession>(m, "Session", "A connection to the server, shared by its ComboDB objects.")
      .def_static(
          "Connect",
          [](py::object direct, bool cache_lists, const std::string& route) {
            tc::SessionOptions o = Options(direct, cache_lists);
            o.route = RouteNamed(route);
            PySession s;
            py::gil_scoped_release nogil;  // a new session: no other thread knows it
            s.session.emplace(tc::Session::Connect(o));
            return s;
          },
          py::arg("direct") = py::none(), py::arg("cache_lists") = true, py::arg("route") = "any",
          "The session bus, or where none can be reached the user's own socket (starting the server "
          "there). route='bus' or 'socket' (or TARNWICK_ROUTE) allows one way only. direct=False (or "
          "TARNWICK_NO_DIRECT=1) keeps every object on the bus; cache_lists=False (or "
          "TARNWICK_NO_LIST_CACHE=1) makes every ComboList a call.")
      .def_static(
          "ConnectTo",
          [](const std::string& address, py::object direct, bool cache_lists) {
            const tc::SessionOptions o = Options(direct, cache_lists);
            PySession s;
            py::gil_scoped_release nogil;  // a new session: no other thread knows it
            s.session.emplace(tc::Session::ConnectTo(address, o));
            return s;
          },
          py::arg("address"), py::arg("direct") = py::none(), py::arg("cache_lists") = true,
          "The bus daemon at a D-Bus address such as 'unix:path=/run/...'.")
      .def("CreateObject",
           [](PySession& s) {
             PyComboDB db;
             db.errors = s.errors;
             db.gate = s.gate;
             tc::Session live = s.Live();
             {
               Waiting nogil(s.gate);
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
             Waiting nogil(s.gate);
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
              Waiting nogil(s.gate);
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
