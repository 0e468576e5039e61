// Moving the bonds of a failed aggregator to their secondary aggregators, and
// back when it recovers. Each call is counted in the status row by the
// database, so concurrent monitors lose no count.
#include "aggregator.hpp"
#include "failover/move_scope.hpp"
#include "fast_paths.hpp"

#include <string>

namespace aggregator {

namespace {

void count(py::handle self, const char* counter) {
    py::dict change;
    change[counter] = global("F")(counter) + py::int_(1);
    status_cls.get()
        .attr("objects"_n)
        .attr("filter"_n)("aggregator__id"_a = self.attr("id"_n))
        .attr("update"_n)(**change);
}

void log(const char* level, const std::string& text) { global("logger").attr(level)(text); }

std::string display(py::handle obj) { return ov::str(obj); }

// Only bonds running on their primary here are candidates; the spaces and
// plans the decisions read come with them in one query.
py::object candidate_bonds(py::handle self) {
    py::object bonds = self.attr("bond_set"_n)
                           .attr("filter"_n)("current_aggregator"_a = global("F")("aggregator"))
                           .attr("select_related"_n)("secondary_aggregator", "space", "space__private_wan")
                           .attr("prefetch_related"_n)("space__private_wan__space_routing_group_vlan_assignments");
    // Each moved bond's save has its bonder compute an update, and its
    // document reads the receiving aggregator's version from its status row.
    return ov::fast_paths()
               ? bonds.attr("select_related"_n)("bonder", "secondary_aggregator__node_status__aggregatorstatus")
               : bonds;
}

// What a secondary's status row says, read once per call for all the bonds
// it takes: the moves write no status row.
py::object status_of(MoveScope& scope, py::handle secondary, const char* name, const std::function<py::object()>& read) {
    return MoveScope::current() == &scope ? scope.per_aggregator(secondary, name, read) : read();
}

// A secondary must be able to end an encrypted tunnel. One that has not
// reported its version cannot be shown to, so it does not take the bond.
bool too_old_for_encryption(py::handle bond, py::handle secondary, MoveScope& scope) {
    py::object encryption = bond.attr("SECURITY_CHOICES"_n).attr("encryption"_n);
    if (!py::object(bond.attr("tunnel_security"_n)).equal(encryption)) return false;
    return !truthy(status_of(scope, secondary, "version_gte", [&] { return secondary.attr("version_gte"_n)("2014.2"); }));
}

// A save that fails takes no carried snapshot with it.
template <class F>
void saved(py::handle bond, F&& save) {
    try {
        save();
    } catch (py::error_already_set&) {
        PyObject* dict = PyObject_GenericGetDict(bond.ptr(), nullptr);
        if (dict) {
            for (const char* name : {"_carried_space_snapshot", "_moved_with_its_rows"}) {
                if (PyDict_DelItemString(dict, name) != 0) PyErr_Clear();
            }
            Py_DECREF(dict);
        } else {
            PyErr_Clear();
        }
        throw;
    }
}

bool in_managed_mesh(py::handle bond) {
    py::object plan = bond.attr("space"_n).attr("private_wan"_n);
    // A space without private WAN settings has no mesh to recalculate.
    if (plan.is_none()) return false;
    return py::object(plan.attr("mode"_n)).equal(global("MeshPlan").attr("MODES"_n).attr("managed_mesh"_n));
}

}  // namespace

py::object failover(py::handle self) {
    MoveScope scope;
    py::list bonds_moved_to_secondary;
    // Keyed by id: distinct aggregators and spaces in the order first met.
    py::dict secondary_aggregators;
    py::dict managed_mesh_spaces_requiring_recalculation;

    py::list candidates(candidate_bonds(self));
    const bool shared = MoveScope::current() == &scope;
    if (shared) scope.load_bond_rows(candidates);
    for (py::handle bond : candidates) {
        py::object secondary = bond.attr("secondary_aggregator"_n);
        if (secondary.is_none()) {
            log("debug", display(bond) + " not failing over, no secondary aggregator.");
            continue;
        }
        if (too_old_for_encryption(bond, secondary, scope)) {
            log("debug", display(bond) +
                             " not failing over, secondary aggregator version is too low to support encrpytion.");
            continue;
        }
        if (status_of(scope, secondary, "status", [&] { return py::object(secondary.attr("status"_n)); })
                .equal(py::str("down"))) {
            log("debug", display(bond) + " not failing over, secondary aggregator has failed.");
            continue;
        }
        if (truthy(status_of(scope, secondary, "openvpn_connected",
                             [&] { return py::object(secondary.attr("openvpn_connected"_n)); }))) {
            py::object key = secondary.attr("id"_n);
            if (!secondary_aggregators.contains(key)) secondary_aggregators[key] = secondary;
            bond.attr("current_aggregator"_n) = secondary;
            bond.attr("agg_failover_datetime"_n) = global("timezone").attr("now"_n)();
            // The receiving and failed aggregators are updated once below,
            // not once per bond.
            if (shared) {
                // From its primary to its secondary.
                MoveScope::SpaceSave space = scope.before_save(bond, true);
                saved(bond, [&] { bond.attr("save"_n)("notify_aggregators"_a = false); });
                scope.after_save(bond, space, true);
                scope.release(bond);
            } else {
                bond.attr("save"_n)("notify_aggregators"_a = false);
            }
            bonds_moved_to_secondary.append(bond);
        } else {
            log("warning", display(bond) + " not failing over, " + display(secondary) + " isn't online");
        }
        if (in_managed_mesh(bond)) {
            py::object space = bond.attr("space"_n);
            py::object key = space.attr("id"_n);
            if (!managed_mesh_spaces_requiring_recalculation.contains(key))
                managed_mesh_spaces_requiring_recalculation[key] = space;
        }
    }

    if (py::len(bonds_moved_to_secondary) > 0) {
        for (auto item : managed_mesh_spaces_requiring_recalculation)
            self.attr("update_space_vlan_interfaces_in_space"_n)(item.second);
        for (auto item : secondary_aggregators) item.second.attr("computed_config_update_handler"_n)();
        self.attr("computed_config_update_handler"_n)();
    }
    count(self, "aggfail_failure_count");
    return bonds_moved_to_secondary;
}

py::object recover(py::handle self) {
    MoveScope scope;
    py::object bond_model = global("apps").attr("get_model"_n)("ovcore", "Bond");
    // Each save reads the bond's aggregators, space and plan: they come with
    // the bonds in one query instead of a few per bond.
    py::object failed_bonds = bond_model.attr("objects"_n)
                                  .attr("filter"_n)("aggregator"_a = self, "secondary_aggregator__isnull"_a = false)
                                  .attr("exclude"_n)("current_aggregator"_a = self)
                                  .attr("select_related"_n)("aggregator", "secondary_aggregator", "current_aggregator",
                                                            "space", "space__private_wan");
    if (ov::fast_paths()) failed_bonds = failed_bonds.attr("select_related"_n)("bonder");
    // Taken as lists before anything moves: a query read again after the
    // moves would no longer find the bonds moved back.
    py::list automatic_failback_bonds(failed_bonds.attr("filter"_n)("aggregator_failback"_a = true));
    py::list manual_failback_bonds(failed_bonds.attr("exclude"_n)("aggregator_failback"_a = true));
    const bool shared = MoveScope::current() == &scope;
    if (shared) scope.load_bond_rows(automatic_failback_bonds);
    for (py::handle bond : automatic_failback_bonds) {
        // Back from its secondary, or from an aggregator that is neither.
        py::object from = bond.attr("current_aggregator_id"_n);
        bool within_own = equal(from, bond.attr("aggregator_id"_n)) || equal(from, bond.attr("secondary_aggregator_id"_n));
        bond.attr("current_aggregator"_n) = self;
        bond.attr("agg_failover_datetime"_n) = py::none();
        if (shared) {
            MoveScope::SpaceSave space = scope.before_save(bond, within_own);
            saved(bond, [&] { bond.attr("save"_n)(); });
            scope.after_save(bond, space, within_own);
            scope.release(bond);
        } else {
            bond.attr("save"_n)();
        }
    }
    count(self, "aggfail_recovery_count");
    return py::make_tuple(automatic_failback_bonds, manual_failback_bonds);
}

}  // namespace aggregator
