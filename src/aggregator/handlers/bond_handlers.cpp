// The aggregator's answers to changes of a bond it carries, is to carry or
// drops: configuration-update signals, the node base's handlers, and the
// refresh of the space VLAN interfaces of the bond's space.
#include "handlers/handler_support.hpp"

namespace aggregator {

using namespace handlers;

namespace {

// Only a bond saved with aggregator notification asks the others; a bond
// object that never went through that save has no flag and asks nobody.
bool notifies_aggregators(py::handle bond) {
    return truthy(ov::getattr_or(bond, "_notify_aggregators", py::bool_(false)));
}

// Every aggregator peers with the others over the private WAN, so each one
// recomputes its configuration, loaded with the rows that configuration reads.
void update_every_aggregator(py::handle bond, py::handle user) {
    if (!notifies_aggregators(bond)) return;
    update_each(aggregator_cls.get().attr("privatewan_prefetch"_n).attr("all"_n)(), me(user));
}

}  // namespace

const ov::MemberSignature bond_created_handler_sig{"bond_created_handler", {"self", "created_bond", "user"}};

py::object bond_created_handler(py::handle self, py::args args, py::kwargs kwargs) {
    auto [bond, user] = bond_created_handler_sig.take<2>(args, kwargs);
    // The interfaces follow where bonds run, whether or not the node hears of it.
    self.attr("update_space_vlan_interfaces_in_space"_n)(bond.attr("space"_n));
    if (!updates_allowed(self)) return py::none();
    py::object build = for_version(self, bond.attr("get_config_dict_v1"_n), bond.attr("get_config_dict_v2"_n));
    py::object config = build();
    signal("bond_created_configupdate")
        .attr("send"_n)("sender"_a = me(self), "created"_a = bond, "config"_a = config, "user"_a = user);
    update_every_aggregator(bond, user);
    return py::none();
}

const ov::MemberSignature bond_deleted_handler_sig{"bond_deleted_handler", {"self", "deleted_bond", "user"}};

py::object bond_deleted_handler(py::handle self, py::args args, py::kwargs kwargs) {
    auto [bond, user] = bond_deleted_handler_sig.take<2>(args, kwargs);
    self.attr("update_space_vlan_interfaces_in_space"_n)(bond.attr("space"_n));
    if (!updates_allowed(self)) return py::none();
    signal("bond_deleted_configupdate").attr("send"_n)("sender"_a = me(self), "deleted"_a = bond, "user"_a = user);
    update_every_aggregator(bond, user);
    return py::none();
}

const ov::MemberSignature bond_updated_handler_sig{
    "bond_updated_handler", {"self", "updated_object", "diff_v1", "diff_v2", "user"}};

py::object bond_updated_handler(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = bond_updated_handler_sig.take<4>(args, kwargs);
    if (!updates_allowed(self)) return py::none();
    py::object changes = for_version(self, a[1], a[2]);
    // A bond that changes space changes the private WAN peers of every aggregator.
    if (contains(changes, "space") && notifies_aggregators(a[0]))
        update_each(aggregator_cls.get().attr("objects"_n).attr("all"_n)(), a[3]);
    // A bond that moves arrives through the creation and deletion handlers.
    if (contains(changes, "current_aggregator")) return py::none();
    base_handler(self, "bond_updated_handler")(a[0], a[1], a[2], a[3]);
    return py::none();
}

const ov::MemberSignature bond_changed_qos_profile_handler_sig{
    "bond_changed_qos_profile_handler", {"self", "bond", "qos_profile", "user"}};

py::object bond_changed_qos_profile_handler(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = bond_changed_qos_profile_handler_sig.take<3>(args, kwargs);
    if (!updates_allowed(self)) return py::none();
    base_handler(self, "bond_changed_qos_profile_handler")(a[0], a[1], a[2]);
    return py::none();
}

const ov::MemberSignature bond_removed_qos_profile_handler_sig{
    "bond_removed_qos_profile_handler", {"self", "bond", "qos_profile", "user"}};

py::object bond_removed_qos_profile_handler(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = bond_removed_qos_profile_handler_sig.take<3>(args, kwargs);
    if (!updates_allowed(self)) return py::none();
    // The profile stays in this aggregator's configuration while another of
    // its bonds still uses it.
    if (contains(self.attr("active_qos_profiles"_n), a[1])) return py::none();
    base_handler(self, "bond_removed_qos_profile_handler")(a[0], a[1], a[2]);
    return py::none();
}

}  // namespace aggregator
