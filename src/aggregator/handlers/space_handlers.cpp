// The aggregator's answers to changes of a private-WAN space and of its
// mesh plan: the space's VLAN interfaces are refreshed first, then the node
// hears of the change and computes its configuration anew.
#include "handlers/handler_support.hpp"

namespace aggregator {

using namespace handlers;

const ov::MemberSignature space_created_handler_sig{"space_created_handler", {"self", "created_space", "user"}};

// Sends two signals for one event, the space itself and then its mesh plan, and recomputes once
// after both.
py::object space_created_handler(py::handle self, py::args args, py::kwargs kwargs) {
    auto [space, user] = space_created_handler_sig.take<2>(args, kwargs);
    // Stands before the updates_allowed test, so the VLAN assignments are maintained even when
    // this aggregator takes no updates.
    self.attr("update_space_vlan_interfaces_in_space"_n)(space);
    if (!updates_allowed(self)) return py::none();
    // Both builders are passed uncalled and just the chosen one runs on the next line, so a single
    // document is built.
    py::object build = for_version(self, space.attr("get_config_dict_v1"_n), space.attr("get_config_dict_v2"_n));
    py::object config = build();
    signal("space_created_configupdate")
        .attr("send"_n)("sender"_a = me(self), "created"_a = space, "config"_a = config, "user"_a = user);
    // To the node a new space is one whose private WAN just came on.
    py::dict enabled;
    // A partial change with this one key, sent through the same signal that
    // meshplan_updated_handler uses for real diffs.
    enabled["enabled"] = true;
    py::object plan = space.attr("private_wan"_n);
    signal("meshplan_updated_configupdate")
        .attr("send"_n)("sender"_a = me(self), "updated"_a = plan, "config"_a = enabled, "user"_a = user);
    self.attr("computed_config_update_handler"_n)();
    return py::none();
}

const ov::MemberSignature space_deleted_handler_sig{"space_deleted_handler", {"self", "deleted_space", "user"}};

py::object space_deleted_handler(py::handle self, py::args args, py::kwargs kwargs) {
    auto [space, user] = space_deleted_handler_sig.take<2>(args, kwargs);
    // The refresh reads private_wan from the space and looks up the plan's assignments, so the
    // deleted space object must still give access to its plan here.
    self.attr("update_space_vlan_interfaces_in_space"_n)(space);
    if (!updates_allowed(self)) return py::none();
    signal("space_removed_configupdate").attr("send"_n)("sender"_a = me(self), "removed"_a = space, "user"_a = user);
    // Comes after the removal has been announced, the same order as in the other handlers: first
    // the specific change, then the recomputed configuration.
    self.attr("computed_config_update_handler"_n)();
    return py::none();
}

const ov::MemberSignature space_updated_handler_sig{
    "space_updated_handler", {"self", "updated_space", "diff_v1", "diff_v2", "user"}};

// Here a[0] is the space, a[1] and a[2] are its version 1 and version 2 diffs and a[3] is the
// user. The refresh needs the space alone, so it can run before a diff is chosen.
py::object space_updated_handler(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = space_updated_handler_sig.take<4>(args, kwargs);
    self.attr("update_space_vlan_interfaces_in_space"_n)(a[0]);
    if (!updates_allowed(self)) return py::none();
    // One of the two diffs is picked to suit the configuration version of this aggregator; the
    // other is dropped.
    py::object changes = for_version(self, a[1], a[2]);
    signal("space_updated_configupdate")
        .attr("send"_n)("sender"_a = me(self), "updated"_a = a[0], "config"_a = changes, "user"_a = a[3]);
    self.attr("computed_config_update_handler"_n)();
    return py::none();
}

const ov::MemberSignature meshplan_updated_handler_sig{
    "meshplan_updated_handler", {"self", "updated_meshplan", "diff_v1", "diff_v2", "user"}};

// Receives a plan rather than a space and does no VLAN interface refresh of its own, so with
// updates disallowed it does nothing at all.
py::object meshplan_updated_handler(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = meshplan_updated_handler_sig.take<4>(args, kwargs);
    if (!updates_allowed(self)) return py::none();
    py::object changes = for_version(self, a[1], a[2]);
    signal("meshplan_updated_configupdate")
        .attr("send"_n)("sender"_a = me(self), "updated"_a = a[0], "config"_a = changes, "user"_a = a[3]);
    self.attr("computed_config_update_handler"_n)();
    return py::none();
}

}  // namespace aggregator
