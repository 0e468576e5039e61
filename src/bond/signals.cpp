// Receivers of the project's own signals: a moved bond's pending speed tests
// and a change of the flow collection aggregate.
#include "bond.hpp"

#include <string>

namespace bond {

namespace {

constexpr const char* kPending[] = {"queued", "running"};

py::list pending() {
    py::list out;
    for (const char* status : kPending) out.append(status);
    return out;
}

void cancel_pending(py::handle tests, py::handle reason) {
    for (py::handle test : tests.attr("filter"_n)("status__in"_a = pending())) test.attr("cancel"_n)(reason);
}

// `first, second = value`, with Python's errors for anything but a pair.
std::pair<py::object, py::object> unpack_pair(py::handle value) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        PyErr_Clear();
        throw py::type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name +
                             " object");
    }
    auto iter = py::reinterpret_steal<py::object>(it);
    py::object items[3];
    int got = 0;
    while (got < 3) {
        PyObject* next = PyIter_Next(iter.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        items[got++] = py::reinterpret_steal<py::object>(next);
    }
    if (got < 2) {
        throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(got) + ")");
    }
    if (got > 2) throw py::value_error("too many values to unpack (expected 2)");
    return {items[0], items[1]};
}

}  // namespace

py::object cancel_pending_speed_tests(py::args, py::kwargs kwargs) {
    py::object instance = kwargs["instance"];
    // Tests against the old aggregator can no longer finish.
    py::str reason("Bond moved to another aggregator before test could complete.");
    cancel_pending(instance.attr("bondspeedtest_set"_n), reason);
    for (py::handle leg : instance.attr("leg_set"_n).attr("all"_n)()) cancel_pending(leg.attr("legspeedtest_set"_n), reason);
    return py::none();
}

py::object update_bond_if_flow_collection_aggregate_changed(py::args, py::kwargs kwargs) {
    py::object changes = kwargs["changes"];
    py::str key("flow_collection_aggregate");
    if (!changes.contains(key)) return py::none();
    auto [old_value, new_value] = unpack_pair(changes[key]);
    global("logger").attr("info"_n)("Changing flow collection aggregate from %s to %s", old_value, new_value);
    for (py::handle bond : global("Bond").attr("objects"_n).attr("exclude"_n)("flow_collectors"_a = py::none())) {
        bond.attr("bonder"_n).attr("flow_collector_updated_handler"_n)();
    }
    return py::none();
}

}  // namespace bond
