#include "failover/move_scope.hpp"

#include "fast_paths.hpp"

namespace aggregator {

namespace {

thread_local MoveScope* innermost = nullptr;

// Rows of other databases are other rows.
py::object key_of(py::handle obj, py::handle extra = py::handle()) {
    py::object db = obj.attr("_state"_n).attr("db"_n);
    return extra ? py::object(py::make_tuple(db, obj.attr("pk"_n), extra))
                 : py::object(py::make_tuple(db, obj.attr("pk"_n)));
}

}  // namespace

MoveScope::MoveScope() {
    if (!ov::fast_paths()) return;
    active_ = true;
    outer_ = innermost;
    innermost = this;
}

MoveScope::~MoveScope() {
    if (active_) innermost = outer_;
}

MoveScope* MoveScope::current() { return innermost; }

py::object MoveScope::qos_profile_ids(py::handle aggregator) {
    if (aggregator.attr("pk"_n).is_none()) return aggregator.attr("active_qos_profile_ids"_n);
    py::object key = key_of(aggregator);
    py::object ids = qos_.attr("get"_n)(key);
    if (ids.is_none()) {
        ids = py::frozenset(aggregator.attr("active_qos_profile_ids"_n));
        qos_[key] = ids;
    }
    return py::set(ids);
}

py::object MoveScope::per_aggregator(py::handle aggregator, const char* name, const std::function<py::object()>& read) {
    if (aggregator.attr("pk"_n).is_none()) return read();
    py::object key = key_of(aggregator, py::str(name));
    if (values_.contains(key)) return values_[key];
    py::object value = read();
    values_[key] = value;
    return value;
}

py::object MoveScope::assignments(py::handle plan, py::handle routing_group_id) {
    py::object key = key_of(plan, routing_group_id);
    if (assignments_.contains(key)) return assignments_[key];
    py::list rows(plan.attr("space_routing_group_vlan_assignments"_n)
                      .attr("filter"_n)("routing_group_id"_a = routing_group_id));
    assignments_[key] = rows;
    return rows;
}

bool MoveScope::maintained_already(py::handle assignment) {
    // With a static address the aggregator that carries most bonds of the
    // space gets it, and the moves change which one that is; every run of
    // such an assignment also writes its primary interface again.
    for (const char* field : {"ipv4_static_address", "ipv6_static_address"}) {
        if (truthy(assignment.attr(field))) return false;
    }
    py::object key = key_of(assignment);
    if (maintained_.contains(key)) return true;
    maintained_.add(key);
    return false;
}

}  // namespace aggregator
