// Internal declarations of the meshplan module, one function per load step.
#pragma once

#include "ov.hpp"

namespace meshplan {

// The module object and its classes, filled once by the module body.
extern ov::Ref module_ref;
extern ov::Ref mesh_plan_cls;

inline py::object global(const char* name) { return module_ref.get().attr(name); }

void bind_imports(py::module_& m);
void define_exceptions(py::module_& m);
void define_mesh_plan(py::module_& m);
void define_vlan_assignment(py::module_& m);
void define_gateway_aggregator(py::module_& m);

}  // namespace meshplan
