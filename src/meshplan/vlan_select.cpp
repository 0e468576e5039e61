// Which aggregators of a routing group carry a space's VLAN, which of them is
// primary, and which addresses the assignment keeps out of its pools.
#include "meshplan.hpp"

#include <string>

namespace meshplan {

// Answers the questions that the interface update asks about an assignment: which aggregators
// should carry its VLAN, which of them is primary, and which addresses the pools must not hand
// out. The active query returns dict rows sorted by bond count; the primary choice relies on that
// order, and the update run writes its marks into the same dicts. Outside an enabled managed mesh
// the active and gateway queries are empty, and the primary then comes from the routing group's
// trunk aggregators. Field values are read through their field's own conversion, so unsaved text
// compares like stored data.
py::object vlan_model(const char* label) { return global("apps").attr("get_model"_n)(label); }

py::object vlan_field_value(py::handle self, const char* field) {
    py::object f = self.attr("_meta"_n).attr("get_field"_n)(field);
    py::object value = self.attr(field);
    // Only array fields have a base_field; their items are converted one by one, and None reads as
    // an empty list.
    py::object base = ov::getattr_or(f, "base_field", py::none());
    if (base.is_none()) return f.attr("to_python"_n)(value);
    py::list out;
    if (value.is_none()) return out;
    for (py::handle item : value) out.append(base.attr("to_python"_n)(item));
    return out;
}

namespace {

py::object aggregators() { return vlan_model("ovnode.Aggregator").attr("objects"_n); }

// The id of the aggregator's space VLAN interface for this assignment, per
// aggregator row of the outer query.
py::object own_interface_id(py::handle self) {
    // Used as a single value per outer row, so it must match at most one interface per aggregator;
    // vlan_create_interface keeps to that by not creating a second one. An aggregator without an
    // interface gets None, which the update run reads as "still to create".
    py::object interfaces = vlan_model("ovcore.SpaceVLANInterface")
                                .attr("objects"_n)
                                .attr("filter"_n)("aggregator"_a = ov::models("OuterRef")("pk"),
                                                "space_routing_group_vlan_assignment"_a = self)
                                .attr("values"_n)("pk");
    return ov::models("Subquery")(interfaces);
}

// Space VLAN interfaces only exist in an enabled managed mesh.
bool managed_mesh(py::handle plan) {
    if (!plan.attr("enabled"_n).cast<bool>()) return false;
    py::object managed = mesh_plan_cls.get().attr("MODES"_n).attr("managed_mesh"_n);
    return equal(plan.attr("mode"_n), managed);
}

// The Q wrapper lets the conditions be joined with "or" into one filter.
py::object exists(py::object query) { return ov::models("Q")(ov::models("Exists")(query.attr("values"_n)("pk"))); }

// Bonds of exactly this space (not of its descendants) running on the row's
// aggregator, counted by the database per row. The space id goes in as a
// query parameter, never as text.
py::object num_bonds(py::handle space) {
    // The text names the outer table ovnode_aggregator directly, so it works only in a query that
    // selects from that table under its own name. An aggregator without bonds counts as 0, not
    // NULL, which keeps the sorting and the comparison of counts simple.
    const char* sql =
        "\n"
        "                        SELECT COUNT(*)\n"
        "                        FROM ovcore_bond\n"
        "                        WHERE\n"
        "                            ovcore_bond.current_aggregator_id = ovnode_aggregator.node_ptr_id\n"
        "                            AND ovcore_bond.space_id = %s\n"
        "                    ";
    return ov::name("django.db.models.expressions", "RawSQL")(sql, py::make_tuple(space.attr("id"_n)),
                                                              "output_field"_a = ov::models("IntegerField")());
}

py::object excluded_addresses(py::handle self, int version) {
    const std::string fam = version == 4 ? "ipv4" : "ipv6";
    py::handle address_type = ov::name("ipaddress", version == 4 ? "IPv4Address" : "IPv6Address");
    py::list out;
    for (py::handle entry : vlan_field_value(self, (fam + "_excluded_addresses").c_str())) {
        out.append(address_type(entry));
    }
    py::object stat = vlan_field_value(self, (fam + "_static_address").c_str());
    if (truthy(stat)) out.append(stat.attr("ip"_n));
    py::object gateway = vlan_field_value(self, (fam + "_gateway_address").c_str());
    if (truthy(gateway)) out.append(gateway);
    return out;
}

}  // namespace

py::object vlan_active_aggregators(py::handle self) {
    py::object plan = self.attr("mesh_plan"_n);
    if (!managed_mesh(plan)) return aggregators().attr("none"_n)();
    // Each tie is its own EXISTS: joining the bonds, secondary bonds,
    // interfaces and protocols side by side would multiply an aggregator's
    // row by all of them before DISTINCT folds them again.
    py::object outer = ov::models("OuterRef")("pk");
    py::object bonds = vlan_model("ovcore.Bond").attr("objects"_n);
    py::object tied = exists(bonds.attr("filter"_n)("aggregator"_a = outer, "space__private_wan"_a = plan));
    tied = tied.attr("__or__"_n)(
        exists(bonds.attr("filter"_n)("secondary_aggregator"_a = outer, "space__private_wan"_a = plan)));
    // The assignment's own kind of interface is left out on purpose. If space VLAN interfaces
    // counted as a tie, an interface once created would keep its aggregator active after every
    // other tie was gone.
    tied = tied.attr("__or__"_n)(exists(vlan_model("ovcore.Interface")
                                          .attr("objects"_n)
                                          .attr("filter"_n)("node"_a = outer, "spacevlaninterface__isnull"_a = true,
                                                          "space__private_wan"_a = plan)));
    tied = tied.attr("__or__"_n)(exists(vlan_model("dynamic_routing.AggregatorProtocol")
                                          .attr("objects"_n)
                                          .attr("filter"_n)("aggregator"_a = outer, "space__private_wan"_a = plan)));
    tied = tied.attr("__or__"_n)(exists(vlan_model("ovcore.ManagedMeshGatewayAggregator")
                                          .attr("objects"_n)
                                          .attr("filter"_n)("aggregator"_a = outer, "mesh_plan"_a = plan)));
    // The descending bond count is required by vlan_primary_aggregator, which takes the first
    // row's count as the highest. The mark holds an interface id or None here, not a boolean.
    // Using values() yields dicts, which the update run can write to.
    return aggregators()
        .attr("filter"_n)("routing_group_id"_a = self.attr("routing_group_id"_n),
                        "interfaces__ethernetinterface__managed_trunk_interface"_a = true)
        .attr("filter"_n)(tied)
        .attr("distinct"_n)()
        .attr("annotate"_n)("has_space_vlan_interfaces"_a = own_interface_id(self),
                          "num_bonds"_a = num_bonds(plan.attr("space"_n)),
                          "openvpn_connected"_a = ov::models("F")("aggregator_status__openvpn_connected"))
        .attr("values"_n)("id", "has_space_vlan_interfaces", "num_bonds", "openvpn_connected")
        .attr("order_by"_n)("-num_bonds");
}

py::object vlan_gateway_aggregators(py::handle self) {
    py::object plan = self.attr("mesh_plan"_n);
    if (!managed_mesh(plan)) return aggregators().attr("none"_n)();
    // The plan and enabled conditions stand in one filter call, so Django applies them to the same
    // gateway row. The result holds model instances and not dicts, hence the update run reads pk
    // as an attribute.
    return aggregators()
        .attr("filter"_n)("routing_group_id"_a = self.attr("routing_group_id"_n),
                        "interfaces__ethernetinterface__managed_trunk_interface"_a = true,
                        "managedmeshgatewayaggregator__mesh_plan"_a = plan,
                        "managedmeshgatewayaggregator__mesh_plan__enabled"_a = true)
        .attr("distinct"_n)()
        .attr("annotate"_n)("has_space_vlan_interfaces"_a = own_interface_id(self));
}

py::object vlan_excluded_ipv4_addresses(py::handle self) { return excluded_addresses(self, 4); }
py::object vlan_excluded_ipv6_addresses(py::handle self) { return excluded_addresses(self, 6); }

const ov::MemberSignature get_primary_aggregator_sig{"get_primary_aggregator", {"self", "/", "active_aggregators"}};

// Keeps the active rows with the most bonds and picks one by space id, so the choice is repeatable
// for the same candidates while different spaces spread over equally loaded aggregators. With bond
// counts 4, 4 and 1 two rows remain, and space 7 takes index 7 mod 2 = 1.
py::object vlan_primary_aggregator(py::handle self, py::args args, py::kwargs kwargs) {
    auto [active] = get_primary_aggregator_sig.take<1>(args, kwargs);
    py::object candidates;
    if (truthy(active)) {
        py::object max_bonds = active[py::int_(0)]["num_bonds"];
        py::list most;
        for (py::handle row : active) {
            if (equal(row["num_bonds"], max_bonds)) most.append(row);
        }
        candidates = most;
    } else {
        // With nothing active, any aggregator of the group with a managed trunk may be chosen,
        // whatever the plan's mode. These rows have no num_bonds entry, so callers must not read
        // one from the primary.
        candidates = aggregators()
                         .attr("filter"_n)("routing_group_id"_a = self.attr("routing_group_id"_n),
                                         "interfaces__ethernetinterface__managed_trunk_interface"_a = true)
                         .attr("annotate"_n)("has_space_vlan_interfaces"_a = own_interface_id(self),
                                           "openvpn_connected"_a =
                                               ov::models("F")("aggregator_status__openvpn_connected"))
                         .attr("values"_n)("id", "has_space_vlan_interfaces", "openvpn_connected");
    }
    if (!truthy(candidates)) return py::none();
    // Python's modulo: the index stays within the candidates for any id.
    py::object index = self.attr("mesh_plan"_n).attr("space"_n).attr("id"_n).attr("__mod__"_n)(py::len(candidates));
    // The truth test above has already loaded a query's rows, so this returns the cached dict and
    // not a fresh copy. For active rows it is the very dict held by the caller's result, which is
    // how a mark set on the primary shows up there too.
    return candidates[index];
}

}  // namespace meshplan
