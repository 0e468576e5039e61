// Internal declarations of the aggregator module, one function per load step.
#pragma once

#include "ov.hpp"

namespace aggregator {

// The module object and its classes, filled once by the module body.
extern ov::Ref module_ref;
extern ov::Ref manager_cls;
extern ov::Ref status_cls;
extern ov::Ref aggregator_cls;
extern ov::Ref legacy_cls;

// Module globals are read at each call, as a Python module's functions
// would, so a patched setting, helper or model is seen at once.
inline py::object global(const char* name) { return module_ref.get().attr(name); }

void bind_imports(py::module_& m);
void define_constants(py::module_& m);
void define_defaults(py::module_& m);
void define_manager(py::module_& m);
void define_status(py::module_& m);
void define_aggregator(py::module_& m);
void connect_receivers(py::module_& m);
void define_legacy(py::module_& m);

// Members of the record, bound in its class body; one file per subject.

// checks.cpp: conditions an operator has to act on.
py::object minimum_kernel_version(py::handle self);
py::object bonding_kernel_version_mismatch(py::handle self);
py::object is_missing_space_ipv4_address(py::handle self);
py::object is_missing_space_ipv6_address(py::handle self);

// validation.cpp and save.cpp: validation, allocation and save.
py::object aggregator_clean(py::handle self);
py::object aggregator_clean_allocation(py::handle self);
py::object aggregator_save(py::handle self, py::args args, py::kwargs kwargs);

}  // namespace aggregator
