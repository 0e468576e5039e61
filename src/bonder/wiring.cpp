// The bonder module's receivers, all for the sender Bonder, in the order
// they must run.
#include "bonder.hpp"

namespace bonder {

namespace {

bool truthy(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Every bonder has its status row; the node base's status reference is kept
// pointing at it, also on raw saves (fixtures carry both ids).
py::object create_bonder_status(py::args, py::kwargs kwargs) {
    py::object instance = kwargs["instance"];
    if (!truthy(kwargs.attr("get")("raw", false)) && instance.attr("bonder_status_id").is_none()) {
        py::object status = global("BonderStatus").attr("objects").attr("create")();
        status.attr("save")();
        instance.attr("bonder_status") = status;
    }
    instance.attr("node_status_id") = instance.attr("bonder_status_id");
    return py::none();
}

}  // namespace

void connect_receivers(py::module_& m) {
    py::object bonder = m.attr("Bonder");
    py::handle pre_save = ov::name("django.db.models.signals", "pre_save");
    ov::connect(pre_save, m.attr("create_node_authorization"), bonder);
    ov::receiver<&create_bonder_status>(m, "create_bonder_status", pre_save, bonder);
}

}  // namespace bonder
