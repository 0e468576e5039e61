// The module's receiver wiring, in the order the receivers must run.
#include "aggregator.hpp"

namespace aggregator {

namespace {

py::object keyword(const py::kwargs& kwargs, const char* name) {
    if (!kwargs.contains(name)) throw py::type_error(std::string("missing the keyword argument '") + name + "'");
    return kwargs[name];
}

// Every aggregator shares one status row with its node base; the row must
// exist before the aggregator's not-null reference to it is written.
py::object create_aggregator_status(py::args, py::kwargs kwargs) {
    py::object instance = keyword(kwargs, "instance");
    bool raw = keyword(kwargs, "raw").cast<bool>();
    if (!raw && instance.attr("aggregator_status_id").is_none()) {
        py::object status = status_cls.get().attr("objects").attr("create")();
        status.attr("save")();
        instance.attr("aggregator_status") = status;
    }
    instance.attr("node_status_id") = instance.attr("aggregator_status_id");
    return py::none();
}

}  // namespace

void connect_receivers(py::module_& m) {
    py::handle cls = aggregator_cls.get();
    ov::connect(m.attr("pre_save"), m.attr("create_node_authorization"), cls);
    ov::connect(m.attr("post_save"), m.attr("node_authorization_post_save"), cls);
    ov::receiver<&create_aggregator_status>(m, "create_aggregator_status", m.attr("pre_save"), cls,
                                            "(sender, instance, raw, **kwargs)");
}

}  // namespace aggregator
