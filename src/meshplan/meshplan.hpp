// Internal declarations of the meshplan module, one function per load step.
#pragma once

#include "ov.hpp"

namespace meshplan {

// The truth, membership and comparison tests every file makes.
using ov::contains;
using ov::differ;
using ov::equal;
using ov::truthy;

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
py::object mesh_plan_delete(py::handle self, py::args args, py::kwargs kwargs);
py::object meshplan_pre_save(py::args args, py::kwargs kwargs);
py::object meshplan_post_save(py::args args, py::kwargs kwargs);

// ManagedMeshGatewayAggregator members (gateways.cpp).
extern ov::Ref gateway_cls;
py::object gateway_clean(py::handle self);
py::object gateway_save(py::handle self, py::args args, py::kwargs kwargs);
py::object gateway_delete(py::handle self, py::args args, py::kwargs kwargs);

// Shared by the members above.
// The plan's space, or None while no space holds the plan.
py::object space_of(py::handle plan);

// SpaceRoutingGroupVLANAssignment, for reaching its parent's save and delete.
extern ov::Ref vlan_assignment_cls;

// The assignment's members. Persistence and validation (vlan_save.cpp):
py::object vlan_save(py::handle self, py::args args, py::kwargs kwargs);
py::object vlan_delete(py::handle self, py::args args, py::kwargs kwargs);
py::object vlan_clean(py::handle self);
py::object vlan_conflicting_vlan_interfaces(py::handle self);
py::object vlan_aggregators_with_conflicting_ifnames(py::handle self);
// Which aggregators carry the space's VLAN (vlan_select.cpp):
py::object vlan_active_aggregators(py::handle self);
py::object vlan_gateway_aggregators(py::handle self);
py::object vlan_excluded_ipv4_addresses(py::handle self);
py::object vlan_excluded_ipv6_addresses(py::handle self);
py::object vlan_primary_aggregator(py::handle self, py::args args, py::kwargs kwargs);
// The space VLAN interfaces themselves (vlan_interfaces.cpp):
py::object vlan_create_interface(py::handle self, py::args args, py::kwargs kwargs);
py::object vlan_update_interfaces(py::handle self, py::args args, py::kwargs kwargs);

// A field of the assignment as the field's own type (text given by a caller
// becomes an address, network or integer); a value the field cannot read
// raises the field's validation error. Array fields convert each element.
py::object vlan_field_value(py::handle self, const char* field);
py::object vlan_model(const char* label);

}  // namespace meshplan
