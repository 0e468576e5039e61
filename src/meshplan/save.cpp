// Saving a mesh plan: the routing objects its validation revalidated are
// written first, the receivers around the write hand the change to the nodes
// of the space, and a change of mode or enabled flag brings the space VLAN
// interfaces of every VLAN assignment of the plan into line.
#include "meshplan.hpp"
#include "all_or_nothing.hpp"

#include <string>
#include <vector>

namespace meshplan {

namespace {

// The bond relations that the bond handlers read, loaded with the bonds.
constexpr const char* kBondPrefetch[] = {
    "bonder__interfaces__ethernetinterface",
    "bonder__interfaces__vlaninterface",
    "bonder__interfaces__vxlaninterface",
    "bonder__interfaces__bridgeinterface",
    "bonder__bonderprotocol_set",
    "aggregator",
    "current_aggregator",
    "secondary_aggregator",
    "legacymobilebroadbandleg_set",
    "pppoeleg_set",
    "dhcpleg_set",
    "staticleg_set",
    "flow_collectors",
};

py::object intersection(py::handle a, py::handle b) {
    PyObject* r = PyNumber_And(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void save_routing_objects(py::handle self) {
    py::object objects = ov::getattr_or(self, "_routing_objects", py::none());
    if (objects.is_none()) return;
    py::handle does_not_exist = global("ObjectDoesNotExist");
    for (py::handle obj : objects) {
        // A skipped object leaves nothing of itself behind.
        try {
            ov::with(ov::atomic(), [&]() -> py::object { return obj.attr("save"_n)(); });
        } catch (py::error_already_set& e) {
            if (!ov::is(e, does_not_exist)) throw;
        }
    }
}

void refresh_space_vlan_interfaces(py::handle self) {
    py::object assignments = global("SpaceRoutingGroupVLANAssignment").attr("objects"_n).attr("filter"_n)(
        "mesh_plan"_a = self);
    for (py::handle assignment : assignments) assignment.attr("update_space_vlan_interfaces_for_aggregators"_n)();
}

// The nodes tied to the space both before and after the save hear of the
// plan's changes; those that joined or left hear from the space itself.
void notify_routers_and_aggregators(py::handle plan, py::handle space, py::handle diff_v1, py::handle diff_v2,
                                    py::handle user) {
    py::handle apps = global("apps");
    py::object aggregator_model = apps.attr("get_model"_n)("ovnode", "Aggregator");
    py::object router_model = apps.attr("get_model"_n)("ovnode", "PrivateWANRouter");
    py::object routers = intersection(space.attr("privatewanrouter_ids"_n), space.attr("_cached_privatewanrouter_ids"_n));
    if (truthy(routers)) {
        for (py::handle router : router_model.attr("objects"_n).attr("filter"_n)("id__in"_a = routers))
            router.attr("meshplan_updated_handler"_n)(plan, diff_v1, diff_v2, user);
    }
    py::object aggregators =
        intersection(space.attr("active_aggregator_ids"_n), space.attr("_cached_active_aggregator_ids"_n));
    if (truthy(aggregators)) {
        for (py::handle aggregator :
             aggregator_model.attr("privatewan_prefetch"_n).attr("filter"_n)("id__in"_a = aggregators))
            aggregator.attr("meshplan_updated_handler"_n)(plan, diff_v1, diff_v2, user);
    }
}

void notify_bonds(py::handle plan, py::handle space, py::handle diff_v1, py::handle diff_v2, py::handle user) {
    py::dict bond_diff;
    bond_diff["private_wan_enabled"] = plan.attr("enabled"_n);
    py::tuple lookups = ov::str_tuple(kBondPrefetch);
    py::object bonds = space.attr("bonds"_n).attr("prefetch_related"_n)(*lookups);
    for (py::handle bond : bonds) {
        py::object bonder = bond.attr("bonder"_n);
        bonder.attr("meshplan_updated_handler"_n)(plan, diff_v1, diff_v2, user);
        bonder.attr("bond_updated_handler"_n)(bond, bond_diff, bond_diff, user);
        bond.attr("aggregator"_n).attr("bond_updated_handler"_n)(bond, bond_diff, bond_diff, user);
        py::object secondary = bond.attr("secondary_aggregator"_n);
        if (!secondary.is_none()) secondary.attr("bond_updated_handler"_n)(bond, bond_diff, bond_diff, user);
    }
}

}  // namespace

py::object space_of(py::handle plan) { return ov::part_or_none(plan, "space"); }

py::object mesh_plan_save(py::handle self, py::args args, py::kwargs kwargs) {
    // The routing objects were made valid for the plan's new state: they
    // are written together with the plan or not at all.
    return ov::all_or_nothing(self, ov::write_alias(self, args, kwargs, 2), [&]() -> py::object {
        save_routing_objects(self);
        py::object old;
        if (!self.attr("id"_n).is_none())
            old = mesh_plan_cls.get().attr("objects"_n).attr("get"_n)("id"_a = self.attr("id"_n));
        ov::super_attr(mesh_plan_cls, self, "save")(*args, **kwargs);
        if (old && (old.attr("mode"_n).not_equal(self.attr("mode"_n)) ||
                    old.attr("enabled"_n).not_equal(self.attr("enabled"_n))))
            refresh_space_vlan_interfaces(self);
        return py::none();
    });
}

py::object mesh_plan_delete(py::handle self, py::args args, py::kwargs kwargs) {
    return ov::delete_all_or_nothing(mesh_plan_cls, self, args, kwargs);
}

const ov::MemberSignature meshplan_pre_save_sig{"meshplan_pre_save", {"sender", "instance", "raw", "**kwargs"}};

py::object meshplan_pre_save(py::args args, py::kwargs kwargs) {
    auto given = meshplan_pre_save_sig.bind(args, kwargs);
    py::handle instance = given[1];
    if (!truthy(instance.attr("id"_n)) || truthy(given[2])) return py::none();
    instance.attr("_old_instance"_n) = mesh_plan_cls.get().attr("objects"_n).attr("get"_n)("id"_a = instance.attr("id"_n));
    py::object space = space_of(instance);
    if (!space.is_none()) space.attr("cache_related"_n)();
    return py::none();
}

const ov::MemberSignature meshplan_post_save_sig{
    "meshplan_post_save", {"sender", "instance", "created", "raw", "**kwargs"}};

py::object meshplan_post_save(py::args args, py::kwargs kwargs) {
    auto given = meshplan_post_save_sig.bind(args, kwargs);
    py::handle instance = given[1];
    if (truthy(given[3])) return py::none();
    if (truthy(given[2])) {
        instance.attr("save_new_configuration"_n)();
        return py::none();
    }
    py::object old = ov::getattr_or(instance, "_old_instance", py::handle());
    if (!old) return py::none();
    py::object user = ov::getattr_or(instance, "_user", py::none());
    // A plan that no space holds has no nodes to tell.
    py::object space = space_of(instance);
    if (!space.is_none()) {
        space.attr("handle_related_changes"_n)(user);
        py::object diff_v1 = instance.attr("get_config_changes_v1"_n)();
        py::object diff_v2 = instance.attr("get_config_changes_v2"_n)();
        notify_routers_and_aggregators(instance, space, diff_v1, diff_v2, user);
        if (instance.attr("enabled"_n).not_equal(old.attr("enabled"_n)))
            notify_bonds(instance, space, diff_v1, diff_v2, user);
    }
    instance.attr("save_new_configuration"_n)();
    return py::none();
}

}  // namespace meshplan
