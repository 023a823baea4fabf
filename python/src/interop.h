// What the binding's parts share: text from the library as str, and how
// functions written against the C API report failures (every C++ exception
// becomes a Python one, the library's AutomationError as
// tarnwick.AutomationError with its five fields). Everything needs the GIL.
#pragma once

#include <Python.h>

#include <new>
#include <stdexcept>
#include <string_view>

#include <pybind11/pybind11.h>
#include <tarnwick/automation_error.h>

namespace tarnwick::python {

// `s` as str; ill-formed UTF-8 (it came from another process) replaced.
inline pybind11::str Utf8(std::string_view s) {
  return pybind11::reinterpret_steal<pybind11::str>(
      PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// Sets tarnwick.AutomationError for `e` as the current Python error.
// Never throws: a failure to build the error sets that failure instead.
void RaiseAutomationError(const client::AutomationError& e);

// Turns the exception being handled into the current Python error. Call
// only from a catch block.
inline void RaiseCurrentException() noexcept {
  try {
    throw;
  } catch (pybind11::error_already_set& e) {
    e.restore();
  } catch (const client::AutomationError& e) {
    RaiseAutomationError(e);
  } catch (const pybind11::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

// Runs `body` (returning a new reference, or null with an error set) and
// turns whatever it throws into the current Python error.
template <typename Body>
PyObject* Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    RaiseCurrentException();
    return nullptr;
  }
}

}  // namespace tarnwick::python
