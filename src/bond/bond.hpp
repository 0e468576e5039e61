// Internal declarations of the bond module, one function per load step.
#pragma once

#include "ov.hpp"

#include <vector>

namespace bond {

// The module object and its classes, filled once by the module body.
extern ov::Ref module_ref;
extern ov::Ref bond_status_cls;
extern ov::Ref bond_cls;
extern ov::Ref privatewan_manager_cls;

// A module global, read at each use as a Python module's code would, so a
// patched name is seen at once.
inline py::object global(const char* name) { return module_ref.get().attr(name); }

void bind_imports(py::module_& m);
void define_constants(py::module_& m);
void define_defaults(py::module_& m);
void define_priority_strings(py::module_& m);
void define_privatewan_manager(py::module_& m);
void define_bond_status(py::module_& m);
void define_bond(py::module_& m);
void connect_receivers(py::module_& m);

// Members bound in the record's class body, defined in their own files.

// Configuration documents (documents.cpp).
py::object update_config_dict_get_queryset(py::handle self, py::args args, py::kwargs kwargs);
py::object get_config_dict_base(py::handle self, py::args args, py::kwargs kwargs);
py::object get_config_dict_v1(py::handle self, py::args args, py::kwargs kwargs);
py::object get_config_dict_v2(py::handle self, py::args args, py::kwargs kwargs);

// Routing delegations and tunnel bypass (delegations.cpp).
py::object update_routing_delegations(py::handle self, py::args args, py::kwargs kwargs);
py::object tunnel_bypass_configured(py::handle self);

// Python's `a == b`; errors of the comparison propagate.
inline bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Binds a call's arguments to named parameters as Python does: by position,
// then by keyword; a missing one takes its default, and a parameter without
// default (nullptr) is required. Wrong calls raise TypeError.
struct Param {
    const char* name;
    PyObject* dflt;
};
std::vector<py::object> bind_arguments(const char* func, const py::args& args, const py::kwargs& kwargs,
                                       std::initializer_list<Param> params);

}  // namespace bond
