// Which VLAN assignments have to bring their space VLAN interfaces in line
// after something changed on this aggregator. The assignments' own
// maintenance decides what a plan that is not an enabled managed mesh needs.
#include "aggregator.hpp"
#include "failover/move_scope.hpp"

namespace aggregator {

namespace {

void maintain(py::handle assignment) { assignment.attr("update_space_vlan_interfaces_for_aggregators"_n)(); }

void maintain_routing_group(py::handle routing_group) {
    py::object assignments = global("SpaceRoutingGroupVLANAssignment")
                                 .attr("objects"_n)
                                 .attr("filter"_n)("routing_group"_a = routing_group)
                                 .attr("prefetch_related"_n)("mesh_plan", "mesh_plan__space");
    for (py::handle assignment : assignments) maintain(assignment);
}

}  // namespace

const ov::MemberSignature update_space_vlan_interfaces_in_space_sig{
    "update_space_vlan_interfaces_in_space", {"self", "/", "space"}};

py::object update_space_vlan_interfaces_in_space(py::handle self, py::args args, py::kwargs kwargs) {
    auto bound = update_space_vlan_interfaces_in_space_sig.bind(args, kwargs);
    py::object plan = bound[0].attr("private_wan"_n);
    // A space without private WAN settings has no VLAN assignment.
    if (plan.is_none()) return py::none();
    // At most one: an assignment is unique per plan and routing group.
    MoveScope* scope = MoveScope::current();
    if (scope) {
        for (py::handle assignment : scope->assignments(plan, self.attr("routing_group_id"_n))) {
            if (!scope->maintained_already(assignment)) maintain(assignment);
        }
        return py::none();
    }
    py::object assignments = plan.attr("space_routing_group_vlan_assignments"_n)
                                 .attr("filter"_n)("routing_group_id"_a = self.attr("routing_group_id"_n));
    for (py::handle assignment : assignments) maintain(assignment);
    return py::none();
}

const ov::MemberSignature update_all_space_vlan_interfaces_sig{
    "update_all_space_vlan_interfaces", {"self", "/", {"old_routing_group", Py_None}}};

py::object update_all_space_vlan_interfaces(py::handle self, py::args args, py::kwargs kwargs) {
    auto bound = update_all_space_vlan_interfaces_sig.bind(args, kwargs);
    py::object old_routing_group = bound[0];
    for (py::handle interface : self.attr("spacevlaninterface_set"_n).attr("all"_n)())
        maintain(interface.attr("space_routing_group_vlan_assignment"_n));
    // Without a managed trunk the aggregator carries no space VLAN interfaces
    // of its routing groups' assignments.
    py::object has_trunk = global("EthernetInterface")
                               .attr("objects"_n)
                               .attr("filter"_n)("node_id"_a = self.attr("id"_n), "managed_trunk_interface"_a = true)
                               .attr("exists"_n)();
    if (!has_trunk.cast<bool>()) return py::none();
    if (!old_routing_group.is_none()) maintain_routing_group(old_routing_group);
    maintain_routing_group(self.attr("routing_group"_n));
    return py::none();
}

}  // namespace aggregator
