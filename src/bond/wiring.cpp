// The bond module's receivers, connected in a fixed order: receivers of one
// signal run in the order of connection.
#include "bond.hpp"

namespace bond {

namespace {

bool raw_save(const py::kwargs& kwargs) { return truthy(kwargs.attr("get"_n)("raw", false)); }

// Keeps the row as stored, before the write overwrites it, for the
// post-save receivers.
py::object retrieve_old_instance(py::args, py::kwargs kwargs) {
    py::object instance = kwargs["instance"];
    if (instance.attr("id"_n).is_none() || raw_save(kwargs)) return py::none();
    py::object kept = StoredCopy::copy_for(instance);
    instance.attr("_old_instance"_n) =
        kept ? kept : bond_cls.get().attr("objects"_n).attr("get"_n)("id"_a = instance.attr("id"_n));
    return py::none();
}

py::object update_bond_routing_delegations(py::args, py::kwargs kwargs) {
    py::object instance = kwargs["instance"];
    // Only a bond that was stored before this object's save has an old copy.
    py::object old = ov::getattr_or(instance, "_old_instance", py::handle());
    if (!old) return py::none();
    instance.attr("update_routing_delegations"_n)(old.attr("space"_n));
    return py::none();
}

// A new bonder logs in with the password its space's installer was given.
py::object set_bonder_authorization(py::args, py::kwargs kwargs) {
    py::object instance = kwargs["instance"];
    if (raw_save(kwargs) || !truthy(kwargs.attr("get"_n)("created", false))) return py::none();
    py::object bonder = ov::part_or_none(instance, "bonder");
    if (bonder.is_none()) return py::none();
    py::object authorization = bonder.attr("authorization"_n);
    authorization.attr("password"_n) = instance.attr("space"_n).attr("node_setup"_n).attr("preseed_root_password"_n);
    authorization.attr("save"_n)();
    return py::none();
}

// "Create the BondStatus object": the bond's status column may not be null,
// so the row must exist before the bond's own row is written.
py::object create_bond_status(py::args, py::kwargs kwargs) {
    py::object instance = kwargs["instance"];
    if (raw_save(kwargs)) return py::none();
    if (!instance.attr("bond_status_id"_n).is_none()) return py::none();
    py::object status = global("BondStatus").attr("objects"_n).attr("create"_n)();
    status.attr("save"_n)();
    instance.attr("bond_status"_n) = status;
    return py::none();
}

}  // namespace

void connect_receivers(py::module_& m) {
    py::object bond = m.attr("Bond"_n);
    py::handle pre_save = ov::name("django.db.models.signals", "pre_save");
    py::handle post_save = ov::name("django.db.models.signals", "post_save");
    ov::receiver<&retrieve_old_instance>(
        m, "retrieve_old_instance", pre_save, bond,
        "Pre-save receiver: keep the stored copy of an already stored bond as _old_instance (not on a raw save).");
    ov::receiver<&update_bond_routing_delegations>(
        m, "update_bond_routing_delegations", post_save, bond,
        "Post-save receiver: update the routing delegations of a bond that has a stored copy, from its old space.");
    ov::receiver<&set_bonder_authorization>(
        m, "set_bonder_authorization", post_save, bond,
        "Post-save receiver: give a new bond's bonder the installer password of its space's node setup.");
    ov::receiver<&create_bond_status>(m, "create_bond_status", pre_save, bond, "Create the BondStatus object");
    ov::receiver<&notify_aggregators_on_bond_save>(
        m, "notify_aggregators_on_bond_save", ov::name("django.db.models.signals", "post_save"), bond,
        "Post-save receiver: when a private-WAN bond's space or aggregators changed, have the aggregators of its old "
        "and new private-WAN spaces compute a configuration update.");
    ov::receiver<&notify_aggregators_on_bond_delete>(
        m, "notify_aggregators_on_bond_delete", ov::name("django.db.models.signals", "post_delete"), bond,
        "Post-delete receiver: in a private-WAN space, have the primary aggregators of the space's bonds and the "
        "bond's current aggregator compute a configuration update.");
    ov::receiver<&cancel_pending_speed_tests>(
        m, "cancel_pending_speed_tests", ov::name("ovcore.signals", "bond_moved"), py::none(),
        "Receiver of bond_moved: cancel the pending speed tests of the moved bond and of its legs.");
    ov::receiver<&update_bond_if_flow_collection_aggregate_changed>(
        m, "update_bond_if_flow_collection_aggregate_changed", ov::name("ovsettings.signals", "settings_changed"),
        py::none(), "Find any bond that has a flow collector and make it handle this update");
}

}  // namespace bond
