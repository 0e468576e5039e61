// Internal declarations of the bond module, one function per load step.
#pragma once

#include "ov.hpp"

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
void define_allocation_check_helpers(py::module_& m);
void connect_receivers(py::module_& m);

// Members of Bond, bound by define_bond.
// allocation.cpp
py::object clear_cache(py::handle cls);
py::object get_next_tunnel_subnet(py::handle cls);
py::object tunnel_bonder_tunnel_ipv6(py::handle self);
// allocation_checks.cpp
py::object has_allocations_at_routing_group(py::handle self);
py::object routing_objects_requiring_allocations(py::handle self);
py::object has_routing_objects_invalid_at_parent_space(py::handle self);
py::object bond_hostname(py::handle self);

}  // namespace bond
