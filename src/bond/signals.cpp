// Receivers of the project's own signals: a moved bond's pending speed tests
// and a change of the flow collection aggregate.
#include "bond.hpp"

#include <optional>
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

// The order of `model`'s rows as seen through the relation `via` of another
// model: each ordering name prefixed. Nothing when an entry is not a plain
// field name.
std::optional<py::list> ordering_through(py::handle model, const char* via) {
    py::list out;
    for (py::handle entry : model.attr("_meta"_n).attr("ordering"_n)) {
        if (!py::isinstance<py::str>(entry)) return std::nullopt;
        std::string name = ov::str(entry);
        bool descending = !name.empty() && name[0] == '-';
        if (descending) name.erase(0, 1);
        if (name.empty() || name == "?") return std::nullopt;
        out.append((descending ? "-" : "") + std::string(via) + "__" + name);
    }
    return out;
}

}  // namespace

py::object cancel_pending_speed_tests(py::args, py::kwargs kwargs) {
    py::object instance = kwargs["instance"];
    // Tests against the old aggregator can no longer finish.
    py::str reason("Bond moved to another aggregator before test could complete.");
    cancel_pending(instance.attr("bondspeedtest_set"_n), reason);
    // The legs' tests in one query, leg by leg in the legs' order and each
    // leg's in its own, as reading them leg by leg gives them.
    py::object legs = instance.attr("leg_set"_n);
    py::object field = legs.attr("model"_n).attr("_meta"_n).attr("get_field"_n)("legspeedtest");
    py::object tests = field.attr("related_model"_n);
    std::optional<py::list> leg_order = ordering_through(legs.attr("model"_n), "leg");
    if (!leg_order) {
        for (py::handle leg : legs.attr("all"_n)()) cancel_pending(leg.attr("legspeedtest_set"_n), reason);
        return py::none();
    }
    py::list order = *leg_order;
    order.append("leg_id");
    for (py::handle entry : tests.attr("_meta"_n).attr("ordering"_n)) order.append(entry);
    py::object pending_tests = tests.attr("_default_manager"_n)
                                   .attr("filter"_n)("leg__bond"_a = instance, "status__in"_a = pending())
                                   .attr("order_by"_n)(*order);
    for (py::handle test : pending_tests) test.attr("cancel"_n)(reason);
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
