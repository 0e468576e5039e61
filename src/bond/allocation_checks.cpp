// What a change of aggregators or spaces asks about the IP allocations of a
// bond's routing objects, and the bond's host name.
#include "bond.hpp"

namespace bond {

namespace {

enum Stage { kConnectedIPs = 0, kCpeNatIPs = 1, kRoutes = 2 };

bool is_ipv6(py::handle value) {
    py::object version = ov::getattr_or(value, "version", py::none());
    return !version.is_none() && version.cast<int>() == 6;
}

// Whether an object that a stage's query gave is produced: IPv4 only (the
// address family is not a lookup of these fields, so it is tested here, one
// object at a time like the routing decision).
py::object stage_produces(py::args args, py::kwargs) {
    if (py::len(args) != 2) throw py::type_error("takes the stage number and the object");
    int stage = args[0].cast<int>();
    py::handle obj = args[1];
    if (stage == kConnectedIPs && is_ipv6(obj.attr("ip"_n))) return py::bool_(false);
    if (stage == kRoutes && is_ipv6(obj.attr("network"_n))) return py::bool_(false);
    return obj.attr("agg_routing_decision"_n)();
}

// One stage of the routing objects: its query is built here but runs only
// when the stage is reached, and each object is looked at as the consumer
// advances.
py::object routing_object_stage(py::args args, py::kwargs) {
    if (py::len(args) != 2) throw py::type_error("takes the bond and the stage number");
    py::handle self = args[0];
    int stage = args[1].cast<int>();
    py::object objects;
    if (stage == kConnectedIPs) {
        objects = self.attr("connectedip_set"_n).attr("filter"_n)("enabled"_a = true, "use_ipv6_link_local_address"_a = false);
    } else if (stage == kCpeNatIPs) {
        objects = self.attr("cpenatip_set"_n).attr("filter"_n)("enabled"_a = true);
    } else {
        objects = self.attr("route_set"_n).attr("all"_n)();
    }
    py::object produces = ov::name("functools", "partial")(global("_routing_object_produced"), stage);
    return ov::builtins("filter")(produces, objects);
}

}  // namespace

py::object has_allocations_at_routing_group(py::handle self) {
    py::object space = self.attr("space"_n);
    py::object group_name = self.attr("aggregator"_n).attr("routing_group"_n).attr("name"_n);
    // Groups are matched by name: an allocation given to another group of
    // the same name counts.
    py::object matching =
        space.attr("ipallocation_set"_n).attr("filter"_n)("routing_groups__name"_a = group_name).attr("exists"_n)();
    if (truthy(matching)) return py::bool_(true);
    if (!truthy(space.attr("available_delegations"_n))) return py::bool_(false);
    return py::bool_(truthy(space.attr("use_parent_routing_groups"_n)));
}

py::object routing_objects_requiring_allocations(py::handle self) {
    // chain(map(stage, ...)) asks for the next stage only once the one before
    // it is used up, so a consumer that stops early runs no further queries.
    py::object stage = ov::name("functools", "partial")(global("_routing_object_stage"), self);
    py::object stages = ov::builtins("map")(stage, py::make_tuple(int(kConnectedIPs), int(kCpeNatIPs), int(kRoutes)));
    return global("chain").attr("from_iterable"_n)(stages);
}

py::object has_routing_objects_invalid_at_parent_space(py::handle self) {
    py::object objects = routing_objects_requiring_allocations(self);
    PyObject* first = PyIter_Next(objects.ptr());
    if (first) {
        Py_DECREF(first);
        return py::bool_(true);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::bool_(false);
}

py::object bond_hostname(py::handle self) { return self.attr("bonder"_n).attr("hostname"_n); }

void define_allocation_check_helpers(py::module_& m) {
    m.attr("_routing_object_stage"_n) =
        ov::function<&routing_object_stage>(m, "_routing_object_stage", "(bond, stage, /)");
    m.attr("_routing_object_produced"_n) =
        ov::function<&stage_produces>(m, "_routing_object_produced", "(stage, obj, /)");
}

}  // namespace bond
