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
void connect_mesh_plan_receivers(py::module_& m);

// MeshPlan members.
// documents.cpp
py::object mesh_plan_get_config_dict_v1(py::handle self, py::args args, py::kwargs kwargs);
py::object mesh_plan_get_config_dict_v2(py::handle self, py::args args, py::kwargs kwargs);
// validation.cpp
py::object mesh_plan_clean(py::handle self);
// save.cpp
py::object mesh_plan_save(py::handle self, py::args args, py::kwargs kwargs);
py::object meshplan_pre_save(py::args args, py::kwargs kwargs);
py::object meshplan_post_save(py::args args, py::kwargs kwargs);

// ManagedMeshGatewayAggregator members (gateways.cpp).
extern ov::Ref gateway_cls;
py::object gateway_clean(py::handle self);
py::object gateway_save(py::handle self, py::args args, py::kwargs kwargs);
py::object gateway_delete(py::handle self, py::args args, py::kwargs kwargs);

// Shared by the members above.
// Python truth of a value; an error of its __bool__ propagates.
inline bool truthy(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
// The plan's space, or None while no space holds the plan.
py::object space_of(py::handle plan);

}  // namespace meshplan
