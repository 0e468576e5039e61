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
}

}  // namespace bond
