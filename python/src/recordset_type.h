// tarnwick._tarnwick.Recordset: the library's record set as a plain CPython
// type. ComboList makes one per call, often answered from the list cache in
// a couple of microseconds, so the type is written against the C API: no
// binding layer's instance registry, holder or type lookup per object.
//
// Ownership: each object holds the library's record set (and, once rows
// are read, the Rows made from it), so the mapping lives while the object
// or anything made from it (row iterator, column view) lives. Close drops
// the object's own hold. Every function needs the GIL.
#pragma once

#include <Python.h>

#include <memory>

#include <pybind11/pybind11.h>
#include <tarnwick/recordset.h>

namespace tarnwick::python {

// Creates the type and adds it to the module as "Recordset"; false with a
// Python error set on failure.
bool InitRecordsetType(pybind11::module_& m);

// A new Recordset for `rs`, or None when `rs` is null; a new reference,
// null with a Python error set on failure.
PyObject* NewRecordset(std::shared_ptr<client::Recordset> rs);

}  // namespace tarnwick::python
