// What runs on an aggregator: the QoS profiles and private-WAN spaces its
// bonds, interfaces and routing protocols bring, and a few yes/no questions
// about them. Everything is asked of the database at each read.
#include "aggregator.hpp"

namespace aggregator {

namespace {

py::object model(const char* label) { return global("apps").attr("get_model"_n)(label); }

py::object Q(py::dict lookups) { return global("Q")(**lookups); }

py::object Q1(const char* lookup, py::handle value) {
    py::dict d;
    d[lookup] = value;
    return Q(d);
}


py::object mesh_mode(const char* code) { return model("ovcore.MeshPlan").attr("MODES"_n).attr(code); }

py::object spaces() { return model("ovcore.Space").attr("objects"_n); }

// Spaces with private WAN enabled and a bond of `self` in `role` there, not
// using private WAN routers.
py::object has_v3_spaces(py::handle self, const char* role) {
    py::dict lookups;
    lookups["private_wan__enabled"] = true;
    lookups[role] = self;
    return spaces()
        .attr("filter"_n)(**lookups)
        .attr("exclude"_n)("private_wan__mode"_a = mesh_mode("with_pwan_routers"))
        .attr("exists"_n)();
}

}  // namespace

py::object bond_route_models(py::handle) {
    return ov::list(model("ovcore.ConnectedIP"), model("ovcore.Route"), model("ovcore.CpeNatIP"));
}

py::object active_qos_profiles(py::handle self) {
    py::object profile = global("Profile");
    py::object used = ov::any_of_related(profile, {Q1("bond__aggregator", self), Q1("bond__secondary_aggregator", self)});
    return profile
        .attr("objects"_n)
        .attr("filter"_n)(used)
        .attr("distinct"_n)()
        .attr("prefetch_related"_n)("trafficclass_set__packetfilter_set");
}

py::object active_qos_profile_ids(py::handle self) {
    // The ids alone, in one query: the classes and filters the profile list
    // loads with it are two more queries that the ids never read.
    py::set ids;
    py::object rows = self.attr("active_qos_profiles"_n).attr("prefetch_related"_n)(py::none());
    for (py::handle id : rows.attr("values_list"_n)("id", "flat"_a = true)) ids.add(id);
    return ids;
}

py::object active_spaces_of(py::handle aggregator) {
    py::object resource = ov::any_of_related(
        model("ovcore.Space"), {Q1("bonds__aggregator", aggregator), Q1("bonds__secondary_aggregator", aggregator),
                                Q1("interface__node__aggregator", aggregator),
                                Q1("aggregatorprotocol__aggregator", aggregator)});
    return spaces().attr("filter"_n)("private_wan__enabled"_a = true).attr("filter"_n)(resource).attr("distinct"_n)();
}

py::object active_spaces(py::handle self) { return active_spaces_of(self); }

py::object get_space_vlan_interface_spaces(py::handle self) {
    // The aggregator's own space VLAN interfaces exist because of this
    // answer; they must not keep their space in it.
    py::dict own_interface;
    own_interface["interface__node__aggregator"] = self;
    own_interface["interface__spacevlaninterface__isnull"] = true;
    py::object resource = ov::any_of_related(
        model("ovcore.Space"), {Q1("bonds__aggregator", self), Q1("bonds__secondary_aggregator", self), Q(own_interface),
                                Q1("aggregatorprotocol__aggregator", self),
                                Q1("private_wan__managedmeshgatewayaggregator__aggregator", self)});
    return spaces()
        .attr("filter"_n)("private_wan__enabled"_a = true, "private_wan__mode"_a = mesh_mode("managed_mesh"))
        .attr("filter"_n)(resource)
        .attr("distinct"_n)();
}

py::object active_space_ids(py::handle self) {
    return BuildReads::remembered(self, &BuildReads::active_space_ids, [&]() -> py::object {
        py::set ids(self.attr("active_spaces"_n).attr("values_list"_n)("id", "flat"_a = true));
        ids.attr("discard"_n)(py::none());
        return ids;
    });
}

py::object has_interfaces(py::handle self) { return self.attr("interfaces"_n).attr("exists"_n)(); }

py::object has_protocols(py::handle self) { return self.attr("aggregatorprotocol_set"_n).attr("exists"_n)(); }

py::object has_private_wan_v3_spaces(py::handle self) { return has_v3_spaces(self, "bonds__aggregator"); }

py::object has_secondary_private_wan_v3_spaces(py::handle self) {
    return has_v3_spaces(self, "bonds__secondary_aggregator");
}

py::object routing_group_space_protocols(py::handle self) {
    return routing_group_space_protocols_of(self.attr("routing_group_id"_n));
}

py::object routing_group_space_protocols_of(py::handle group) {
    py::object protocol = model("dynamic_routing.SpaceProtocol");
    if (group.is_none()) {
        // Without a group the lookup asks for missing rows along the way.
        py::dict on_group;
        on_group["routing_groups__space_routing_group_vlan_assignments__routing_group"] = group;
        return protocol.attr("objects"_n).attr("filter"_n)(**on_group).attr("distinct"_n)();
    }
    // The same rows as the join over the group's assignments with
    // duplicates dropped, without the join: its plan took longer to make
    // than the statement to run.
    py::object assignments = model("ovcore.RoutingGroup")
                                 .attr("_meta"_n)
                                 .attr("get_field"_n)("space_routing_group_vlan_assignments")
                                 .attr("related_model"_n);
    py::handle Exists = ov::models("Exists");
    py::object tied = protocol.attr("routing_groups"_n).attr("through"_n).attr("_base_manager"_n).attr("filter"_n)(
        "spaceprotocol_id"_a = ov::models("OuterRef")("pk"), "routinggroup_id"_a = group);
    py::object assigned = assignments.attr("_base_manager"_n).attr("filter"_n)("routing_group_id"_a = group);
    return protocol.attr("objects"_n).attr("filter"_n)(Exists(tied), Exists(assigned));
}

}  // namespace aggregator
