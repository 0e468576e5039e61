#include "failover/move_scope.hpp"

#include "fast_paths.hpp"
#include "orm/orm.hpp"

namespace aggregator {

namespace {

thread_local MoveScope* innermost = nullptr;

// Rows of other databases are other rows.
py::object key_of(py::handle obj, py::handle extra = py::handle()) {
    py::object db = obj.attr("_state"_n).attr("db"_n);
    return extra ? py::object(py::make_tuple(db, obj.attr("pk"_n), extra))
                 : py::object(py::make_tuple(db, obj.attr("pk"_n)));
}

constexpr const char* kBondRows[] = {
    "leg_set__interfaceleg__addressing__autoipv6addressing",
    "leg_set__interfaceleg__addressing__dhcpaddressing",
    "leg_set__interfaceleg__addressing__staticaddressing",
    "leg_set__interfaceleg__addressing__pppoeaddressing",
    "leg_set__mobilebroadbandleg",
    "connectedip_set__routeradvertisementservice_set",
    "connectedip_set__dhcpv6prefixdelegationservice_set",
    "connectedip_set__dhcpv6nontemporaryaddressservice_set",
    "route_set",
    "flow_collectors",
    "cpenatip_set",
    "connectedip_set__dnsmasq",
    "dnscacheservice_set",
};

// The relations whose rows the lookups above leave on a bond.
constexpr const char* kBondRelations[] = {"leg_set", "connectedip_set", "route_set", "flow_collectors",
                                          "cpenatip_set", "dnscacheservice_set"};

}  // namespace

void MoveScope::load_bond_rows(py::handle bonds) {
    py::list fresh;
    for (py::handle bond : bonds) {
        // A bond whose rows are loaded already keeps them as they are.
        py::object cache = ov::orm::prefetched_objects_cache(bond);
        if (!cache.is_none() && py::len(cache) > 0) continue;
        fresh.append(bond);
    }
    if (py::len(fresh) == 0) return;
    py::list lookups;
    for (const char* lookup : kBondRows) lookups.append(lookup);
    ov::name("django.db.models", "prefetch_related_objects")(fresh, *lookups);
    for (py::handle bond : fresh) loaded_.add(bond);
}

void MoveScope::release(py::handle bond) {
    if (!loaded_.contains(bond)) return;
    loaded_.attr("discard"_n)(bond);
    py::object cache = ov::orm::prefetched_objects_cache(bond);
    if (cache.is_none()) return;
    for (const char* relation : kBondRelations) cache.attr("pop"_n)(relation, py::none());
}

namespace {

constexpr const char* kCarriedSnapshot = "_carried_space_snapshot";

py::object space_key(py::handle bond) {
    return py::make_tuple(bond.attr("_state"_n).attr("db"_n), bond.attr("space_id"_n));
}

}  // namespace

MoveScope::SpaceSave MoveScope::before_save(py::handle bond, bool within_own) {
    // Read by the bond's save: its stored copy may share the related rows
    // loaded with the bond.
    bond.attr("_moved_with_its_rows") = py::bool_(true);
    SpaceSave save;
    save.space = bond.attr("space"_n);
    py::object entry = spaces_.attr("get"_n)(space_key(bond));
    if (within_own && !entry.is_none() && truthy(entry[py::int_(1)])) {
        // Read by the bond's save in place of the snapshot protocol.
        bond.attr(kCarriedSnapshot) = entry[py::int_(0)];
        save.carried = true;
        return save;
    }
    // A copy: the save changes the object's own mapping.
    save.before = save.space.attr("__dict__"_n).attr("copy"_n)();
    return save;
}

void MoveScope::after_save(py::handle bond, const SpaceSave& save, bool within_own) {
    py::delattr(bond, "_moved_with_its_rows");
    if (save.carried) {
        py::delattr(bond, kCarriedSnapshot);
        return;
    }
    // What the snapshot protocol left on the space object: the attributes
    // it set, whatever they are named.
    py::dict left;
    for (auto item : py::reinterpret_borrow<py::dict>(save.space.attr("__dict__"_n))) {
        std::string name = py::str(item.first);
        if (ov::orm::instance_state_key(name)) continue;
        PyObject* was = PyDict_GetItem(save.before.ptr(), item.first.ptr());
        if (was == item.second.ptr()) continue;
        left[item.first] = item.second;
    }
    spaces_[space_key(bond)] = py::make_tuple(left, py::bool_(within_own));
}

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
