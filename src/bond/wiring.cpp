// The bond module's receivers, connected in a fixed order: receivers of one
// signal run in the order of connection.
#include "bond.hpp"

namespace bond {

namespace {

// "Create the BondStatus object": the bond's status column may not be null,
// so the row must exist before the bond's own row is written.
py::object create_bond_status(py::args, py::kwargs kwargs) {
    py::object instance = kwargs["instance"];
    if (PyObject_IsTrue(kwargs.attr("get")("raw", false).ptr()) == 1) return py::none();
    if (!instance.attr("bond_status_id").is_none()) return py::none();
    py::object status = global("BondStatus").attr("objects").attr("create")();
    status.attr("save")();
    instance.attr("bond_status") = status;
    return py::none();
}

}  // namespace

void connect_receivers(py::module_& m) {
    py::object bond = m.attr("Bond");
    ov::receiver<&create_bond_status>(m, "create_bond_status", ov::name("django.db.models.signals", "pre_save"),
                                      bond, "Create the BondStatus object");
    ov::receiver<&notify_aggregators_on_bond_save>(m, "notify_aggregators_on_bond_save",
                                                   ov::name("django.db.models.signals", "post_save"), bond);
    ov::receiver<&notify_aggregators_on_bond_delete>(m, "notify_aggregators_on_bond_delete",
                                                     ov::name("django.db.models.signals", "post_delete"), bond);
    ov::receiver<&cancel_pending_speed_tests>(m, "cancel_pending_speed_tests", ov::name("ovcore.signals", "bond_moved"));
    ov::receiver<&update_bond_if_flow_collection_aggregate_changed>(
        m, "update_bond_if_flow_collection_aggregate_changed", ov::name("ovsettings.signals", "settings_changed"),
        py::none(), "Find any bond that has a flow collector and make it handle this update");
}

}  // namespace bond
