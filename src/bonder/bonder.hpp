// Internal declarations of the bonder module, one function per load step.
#pragma once

#include "ov.hpp"

namespace bonder {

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

// Members of Bonder, bound in the record's declaration order.
py::object get_bird_router_id(py::handle self);
py::object get_tunnel_bypass_bird_configuration(py::handle self);
py::object get_private_wan_tunnel_bypass_bird_configuration(py::handle self);
py::object get_private_wan_bird_configuration(py::handle self);
py::object bird_configuration(py::handle self);

}  // namespace bonder
