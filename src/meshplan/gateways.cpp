// The gateway aggregators of a managed mesh: an aggregator may serve as a
// gateway only where it can carry the space's VLAN, and each change of a
// designation reaches the gateway's interfaces and the space's other
// aggregators.
#include "meshplan.hpp"
#include "field_checks.hpp"
#include "all_or_nothing.hpp"

namespace meshplan {

ov::Ref gateway_cls;

namespace {

bool exists(py::handle queryset) { return truthy(queryset.attr("exists"_n)()); }

// The gateway's interfaces in the space, then the configuration of every
// other aggregator of the space, which peers with it.
void announce(py::handle self) {
    py::object space = space_of(self.attr("mesh_plan"_n));
    if (space.is_none()) return;  // a plan of no space has no interfaces or peers
    py::object aggregator = self.attr("aggregator"_n);
    aggregator.attr("update_space_vlan_interfaces_in_space"_n)(space);
    py::object others =
        space.attr("active_aggregators"_n).attr("exclude"_n)("id"_a = self.attr("aggregator_id"_n)).attr("distinct"_n)();
    for (py::handle other : others) other.attr("computed_config_update_handler"_n)(py::none());
}

}  // namespace

py::object gateway_clean(py::handle self) {
    // Without a plan or an aggregator there is nothing to check; the
    // required fields report themselves.
    if (self.attr("mesh_plan_id"_n).is_none() || self.attr("aggregator_id"_n).is_none()) return py::none();
    py::object plan = ov::related_or_none(self, "mesh_plan");
    py::object aggregator = ov::related_or_none(self, "aggregator");
    if (plan.is_none() || aggregator.is_none()) return py::none();
    ov::ErrorCollector errors;
    if (!exists(global("SpaceRoutingGroupVLANAssignment")
                    .attr("objects"_n)
                    .attr("filter"_n)("mesh_plan"_a = plan, "routing_group_id"_a = aggregator.attr("routing_group_id"_n))))
        errors.add("aggregator", "That aggregator's routing group does not have a VLAN assignment for this space.");
    py::object space = space_of(plan);
    if (space.is_none() ||
        !exists(space.attr("valid_aggregators"_n).attr("filter"_n)("id"_a = aggregator.attr("id"_n))))
        errors.add("aggregator", "Aggregator is not a valid choice for this space.");
    if (!exists(aggregator.attr("interfaces"_n).attr("filter"_n)("ethernetinterface__managed_trunk_interface"_a = true)))
        errors.add("aggregator", "Aggregator must have a managed trunk interface.");
    errors.raise_if_any();
    return py::none();
}

// A designation and the interfaces it calls for change together: a refresh
// that fails leaves the designation as it was.
py::object gateway_save(py::handle self, py::args args, py::kwargs kwargs) {
    return ov::all_or_nothing(self, ov::write_alias(self, args, kwargs, 2), [&]() -> py::object {
        ov::super_attr(gateway_cls, self, "save")(*args, **kwargs);
        announce(self);
        return py::none();
    });
}

py::object gateway_delete(py::handle self, py::args args, py::kwargs kwargs) {
    return ov::all_or_nothing(self, ov::write_alias(self, args, kwargs, 0), [&]() -> py::object {
        ov::super_attr(gateway_cls, self, "delete")(*args, **kwargs);
        announce(self);
        return py::none();
    });
}

}  // namespace meshplan
