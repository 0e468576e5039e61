// Receivers that keep the aggregators of a bond's private WAN up to date
// after a bond is written or deleted.
#include "bond.hpp"

namespace bond {

namespace {

py::object keyword(const py::kwargs& kwargs, const char* name, py::handle dflt) {
    return kwargs.attr("get"_n)(name, dflt);
}

void add(py::set& set, py::handle item) {
    if (PySet_Add(set.ptr(), item.ptr()) < 0) throw py::error_already_set();
}

// Adds the state of `bond` (the bond as saved, or its stored copy) when its
// space runs a private WAN.
void collect(py::handle bond, py::set& spaces, py::set& aggregators, py::set& routing_group_ids) {
    py::object space = bond.attr("space"_n);
    if (!truthy(space.attr("private_wan"_n).attr("enabled"_n))) return;
    add(spaces, space);
    py::object primary = bond.attr("aggregator"_n);
    add(aggregators, primary);
    add(routing_group_ids, primary.attr("routing_group_id"_n));
    if (!bond.attr("secondary_aggregator_id"_n).is_none()) {
        py::object secondary = bond.attr("secondary_aggregator"_n);
        add(aggregators, secondary);
        add(routing_group_ids, secondary.attr("routing_group_id"_n));
    }
}

}  // namespace

py::object notify_aggregators_on_bond_save(py::args, py::kwargs kwargs) {
    py::object instance = kwargs["instance"];
    if (truthy(keyword(kwargs, "raw", Py_False))) return py::none();
    // A failover moves bonds with this off and updates the aggregators once
    // itself, rather than once per bond.
    if (!truthy(ov::getattr_or(instance, "_notify_aggregators", Py_True))) return py::none();
    py::object old = ov::getattr_or(instance, "_old_instance", Py_None);

    bool space_changed = false;
    bool aggregators_changed = false;
    bool current_aggregator_changed = false;
    if (truthy(keyword(kwargs, "created", Py_False))) {
        space_changed = aggregators_changed = current_aggregator_changed = true;
    } else if (!old.is_none()) {
        space_changed = differ(instance.attr("space_id"_n), old.attr("space_id"_n));
        aggregators_changed = differ(instance.attr("aggregator_id"_n), old.attr("aggregator_id"_n)) ||
                              differ(instance.attr("secondary_aggregator_id"_n), old.attr("secondary_aggregator_id"_n));
        current_aggregator_changed =
            differ(instance.attr("current_aggregator_id"_n), old.attr("current_aggregator_id"_n));
    }
    if (!space_changed && !aggregators_changed && !current_aggregator_changed) return py::none();

    py::object user = ov::getattr_or(instance, "_user", Py_None);
    // Sets of model objects: an aggregator in several roles computes its
    // configuration once.
    py::set spaces, aggregators, routing_group_ids;
    collect(instance, spaces, aggregators, routing_group_ids);
    if (!old.is_none()) collect(old, spaces, aggregators, routing_group_ids);
    if (py::len(spaces) == 0) return py::none();

    if (space_changed || aggregators_changed) {
        py::object managed_mesh;
        for (py::handle space : spaces) {
            for (py::handle agg : space.attr("active_aggregators"_n)) add(aggregators, agg);
            if (!aggregators_changed) continue;
            py::object plan = space.attr("private_wan"_n);
            if (!managed_mesh) {
                managed_mesh = global("apps").attr("get_model"_n)("ovcore.MeshPlan").attr("MODES"_n).attr("managed_mesh"_n);
            }
            if (!equal(plan.attr("mode"_n), managed_mesh)) continue;
            // The old aggregators' groups too: their interfaces may have to go.
            py::object assignments = plan.attr("space_routing_group_vlan_assignments"_n)
                                         .attr("filter"_n)("routing_group_id__in"_a = routing_group_ids);
            for (py::handle assignment : assignments) {
                assignment.attr("update_space_vlan_interfaces_for_aggregators"_n)();
            }
        }
    }
    // Only once every interface is in place, so the configurations see them.
    for (py::handle agg : aggregators) agg.attr("computed_config_update_handler"_n)(user);
    return py::none();
}

py::object notify_aggregators_on_bond_delete(py::args, py::kwargs kwargs) {
    py::object instance = kwargs["instance"];
    py::object space = instance.attr("space"_n);
    if (!truthy(space.attr("private_wan"_n).attr("enabled"_n))) return py::none();
    py::object user = ov::getattr_or(instance, "_user", Py_None);
    py::object Q = global("Q");
    py::object Aggregator = global("apps").attr("get_model"_n)("ovnode", "Aggregator");
    // The bond's row is gone, so its own primary aggregator matches only
    // through another bond of the space or as the current aggregator.
    py::object condition = ov::any_of_related(Aggregator, {Q("bond__space"_a = space)}) |
                           Q("id"_a = instance.attr("current_aggregator"_n).attr("id"_n));
    py::object affected = Aggregator.attr("privatewan_prefetch"_n).attr("filter"_n)(condition);
    for (py::handle agg : affected) agg.attr("computed_config_update_handler"_n)(user);
    return py::none();
}

}  // namespace bond
