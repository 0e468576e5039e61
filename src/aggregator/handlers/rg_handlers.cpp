// An aggregator that moves to another routing group leaves the private WAN
// routers of its old group, joins those of the new one, and changes the
// configuration of every aggregator that shares a group or a private-WAN
// space with it.
#include "handlers/handler_support.hpp"

namespace aggregator {

using namespace handlers;

namespace {

py::object unarchived_routers(py::handle routing_group) {
    return routing_group.attr("privatewanrouters"_n).attr("unarchived"_n)();
}

// Queried again for every router, so each router handler reads the bonds
// as they stand when it runs.
py::object primary_bonds(py::handle aggregator) {
    return aggregator.attr("bond_set"_n)("manager"_a = "privatewan_prefetch").attr("all"_n)();
}

// The aggregators whose configuration names the moved one: the members of
// both groups and those with a resource in one of its private-WAN spaces.
py::object affected_aggregators(py::handle old_group, py::handle new_group, py::handle spaces) {
    py::object Q = global("Q");
    py::dict own_interface;
    own_interface["interfaces__spacevlaninterface__isnull"] = true;
    own_interface["interfaces__space__in"] = spaces;
    py::object condition = Q("routing_group__in"_a = ov::list(old_group, new_group));
    condition = condition.attr("__or__"_n)(ov::any_of_related(
        aggregator_cls.get(), {Q("bond__space__in"_a = spaces), Q("secondary_bonds__space__in"_a = spaces),
                               Q(**own_interface), Q("aggregatorprotocol__space__in"_a = spaces)}));
    return aggregator_cls.get().attr("privatewan_prefetch"_n).attr("filter"_n)(condition);
}

}  // namespace

const ov::MemberSignature aggregator_routing_group_changed_handler_pre_sig{
    "aggregator_routing_group_changed_handler_pre", {"self", "old_instance"}};

py::object aggregator_routing_group_changed_handler_pre(py::handle self, py::args args, py::kwargs kwargs) {
    aggregator_routing_group_changed_handler_pre_sig.take<1>(args, kwargs);
    // The spaces are remembered while the old group is still stored: after
    // the write they may no longer be active here, and their snapshots are
    // what the handler compares against.
    py::list spaces;
    self.attr("_cached_spaces"_n) = spaces;
    for (py::handle space : self.attr("active_spaces"_n)) {
        space.attr("cache_related"_n)();
        spaces.append(space);
    }
    return py::none();
}

const ov::MemberSignature aggregator_routing_group_changed_handler_sig{
    "aggregator_routing_group_changed_handler", {"self", "old_instance", "user"}};

py::object aggregator_routing_group_changed_handler(py::handle self, py::args args, py::kwargs kwargs) {
    auto [old_instance, user] = aggregator_routing_group_changed_handler_sig.take<2>(args, kwargs);
    py::object old_group = old_instance.attr("routing_group"_n);
    py::object new_group = self.attr("routing_group"_n);

    for (py::handle router : unarchived_routers(old_group)) {
        for (py::handle bond : primary_bonds(old_instance)) router.attr("bond_deleted_handler"_n)(bond, user);
        router.attr("aggregator_deleted_handler"_n)(old_instance, user);
        self.attr("privatewanrouter_deleted_handler"_n)(router, user);
    }
    for (py::handle router : unarchived_routers(new_group)) {
        for (py::handle bond : primary_bonds(self)) router.attr("bond_created_handler"_n)(bond, user);
        router.attr("aggregator_created_handler"_n)(me(self), user);
        self.attr("privatewanrouter_created_handler"_n)(router, user);
    }

    py::object spaces = self.attr("active_spaces"_n);
    update_each(affected_aggregators(old_group, new_group, spaces), user);
    self.attr("update_all_space_vlan_interfaces"_n)(old_group);

    // Without the snapshot of the pre-handler there is nothing to compare
    // the spaces with; `Aggregator.save` always runs the pair.
    py::object cached = ov::getattr_or(self, "_cached_spaces", py::list());
    for (py::handle space : cached) space.attr("handle_related_changes"_n)();

    update_each(aggregator_cls.get().attr("objects"_n).attr("all"_n)(), user);
    return py::none();
}

}  // namespace aggregator
