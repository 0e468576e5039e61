// Internal declarations of the bond module, one function per load step.
#pragma once

#include "ov.hpp"

namespace bond {

// The module object and its classes, filled once by the module body.
extern ov::Ref module_ref;
extern ov::Ref bond_status_cls;

void bind_imports(py::module_& m);
void define_constants(py::module_& m);
void define_defaults(py::module_& m);
void define_priority_strings(py::module_& m);
void define_bond_status(py::module_& m);

}  // namespace bond
