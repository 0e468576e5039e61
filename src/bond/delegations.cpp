// What routing code asks of a bond: delegations after a move between
// spaces, and whether its bonder needs the tunnel-bypass routing.
#include "bond.hpp"

namespace bond {

const ov::MemberSignature update_routing_delegations_sig{"update_routing_delegations", {"self", "old_space"}};

py::object update_routing_delegations(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = update_routing_delegations_sig.bind(args, kwargs);
    const py::object& old_space = a[0];
    if (equal(self.attr("space"_n), old_space)) return py::none();
    // Whether the new space lies below the old one, and what to delegate
    // there, is each routing object's own decision.
    for (py::handle obj : self.attr("routing_objects_requiring_allocations"_n)) {
        obj.attr("update_routing_delegations"_n)(old_space);
    }
    return py::none();
}

py::object tunnel_bypass_configured(py::handle self) {
    if (self.attr("classification_profile"_n).is_none()) return py::bool_(false);
    return self.attr("leg_set"_n)
        .attr("filter"_n)("tunnel_bypass_enabled"_a = true, "link_mode"_a = "active")
        .attr("exists"_n)();
}

}  // namespace bond
