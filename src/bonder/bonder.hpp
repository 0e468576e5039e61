// Internal declarations of the bonder module, one function per load step.
#pragma once

#include "ov.hpp"

namespace bonder {

// The truth, membership and comparison tests every file makes.
using ov::contains;
using ov::differ;
using ov::equal;
using ov::truthy;

extern ov::Ref module_ref;
extern ov::Ref bonder_cls;
extern ov::Ref bonder_status_cls;

inline py::object global(const char* name) { return module_ref.get().attr(name); }

void bind_imports(py::module_& m);
void define_defaults(py::module_& m);
void define_bonder_status(py::module_& m);
void define_bonder(py::module_& m);
void connect_receivers(py::module_& m);
void define_legacy_bonder(py::module_& m);

// Configuration documents (Bonder members).
py::object get_config_dict_v1(py::handle self, py::args args, py::kwargs kwargs);
py::object get_config_dict_v2(py::handle self, py::args args, py::kwargs kwargs);
// The bonder's bond, or None when it has none.
py::object bond_of(py::handle self);
// Fills the node part's `netfilter_rules` and `nftable_rules` from the
// bonder's routing protocols.
void add_dynamic_routing_firewall_rules(py::handle self, py::handle part);
// Members of Bonder, bound in the record's declaration order.
py::object get_bird_router_id(py::handle self);
py::object get_tunnel_bypass_bird_configuration(py::handle self);
py::object get_private_wan_tunnel_bypass_bird_configuration(py::handle self);
py::object get_private_wan_bird_configuration(py::handle self);
py::object bird_configuration(py::handle self);
// Bonder.clean (validation.cpp).
py::object clean(py::handle self);

// Change handlers (handlers.cpp), bound as methods of Bonder.
py::object leg_renewed_dhcp_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object bond_child_updated_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object bond_child_created_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object legacy_bond_child_updated_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object legacy_bond_child_created_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object addressing_updated_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object addressing_created_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object addressing_deleted_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object interface_updated_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object interface_created_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object interface_deleted_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object connectedip_service_updated_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object connectedip_service_created_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object connectedip_service_deleted_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object bond_service_updated_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object bond_service_created_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object bond_service_deleted_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object meshplan_updated_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object classification_profile_updated_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object flow_collector_updated_handler(py::handle self, py::args args, py::kwargs kwargs);

}  // namespace bonder
