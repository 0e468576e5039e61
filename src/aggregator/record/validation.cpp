// Aggregator.clean: the model validation of an aggregator. Besides checking,
// it fills in netconsole defaults, recomputes the aggregator's own allocation
// and, on a routing-group change, stores the re-validated allocations of its
// bonds' routing objects.
#include "aggregator.hpp"
#include "field_checks.hpp"

namespace aggregator {

namespace {

// The address as an ipaddress object without prefix length. Values on an
// instance may still be the text an operator typed; the stored ones are
// address objects, and the two must compare as the addresses they are.
py::object address_of(py::handle value) {
    return global("ip_interface")(py::str(value)).attr("ip"_n);
}

bool same_address(py::handle a, py::handle b) {
    if (!truthy(a) || !truthy(b)) return false;
    return address_of(a).equal(address_of(b));
}

bool is_real_number(py::handle value) { return !PyBool_Check(value.ptr()) && ov::real_number(value); }

std::string space_name(py::handle self) { return ov::str(self.attr("space"_n).attr("name"_n)); }

void netconsole_defaults(py::handle self) {
    // A stored false is an operator's choice; only a never-set value takes
    // the global default.
    if (!self.attr("netconsole_enabled"_n).is_none()) return;
    py::handle settings = global("Settings");
    self.attr("netconsole_enabled"_n) = settings.attr("get"_n)().attr("default_aggregator_netconsole_enabled"_n);
    if (!truthy(self.attr("netconsole_address"_n)))
        self.attr("netconsole_address"_n) = settings.attr("get"_n)().attr("default_aggregator_netconsole_address"_n);
    if (!truthy(self.attr("netconsole_port"_n)))
        self.attr("netconsole_port"_n) = settings.attr("get"_n)().attr("default_aggregator_netconsole_port"_n);
}

void check_netconsole(py::handle self, ov::ErrorCollector& errors, py::handle nfe) {
    if (!truthy(self.attr("netconsole_enabled"_n))) return;
    if (!truthy(self.attr("netconsole_address"_n)))
        errors.add(nfe, py::str("Netconsole address must be set if netconsole is enabled."));
    if (!truthy(self.attr("netconsole_port"_n)))
        errors.add(nfe, py::str("Netconsole port must be set if netconsole is enabled."));
}

void check_failover_timing(py::handle self, ov::ErrorCollector& errors) {
    py::object timeout = self.attr("failover_check_recv_timeout"_n);
    py::object interval = self.attr("failover_check_interval"_n);
    // A missing value or one of the wrong type is reported by its field's
    // own validation, which runs before this method; a number below the
    // field's minimum is still compared.
    if (!is_real_number(timeout) || !is_real_number(interval)) return;
    if (timeout >= interval)
        errors.add("failover_check_recv_timeout",
                   "The failover receive timeout must be less than the failover interval.");
}

void check_bonds_in_space(py::handle self, ov::ErrorCollector& errors, py::handle nfe) {
    if (self.attr("pk"_n).is_none()) return;  // no bonds yet; the related managers refuse it from Django 4.1
    py::object space = self.attr("space"_n);
    py::object valid = space.attr("valid_aggregator_spaces"_n);
    bool outside = truthy(self.attr("bond_set"_n).attr("exclude"_n)("space__in"_a = valid).attr("exists"_n)());
    if (!outside)
        outside = truthy(self.attr("secondary_bonds"_n).attr("exclude"_n)("space__in"_a = valid).attr("exists"_n)());
    if (outside)
        errors.add(nfe,
                   py::str("This aggregator cannot be moved to the space {space} because that space is invalid for "
                           "some of the bonds currently assigned to the aggregator. To move the aggregator, either "
                           "unassign all its bonds or ensure that its bonds are in the {space} space or a "
                           "descendant space and that all related spaces are allowed to use aggregators from "
                           "their parent.")
                       .format("space"_a = space.attr("name"_n)));
}

void check_archived_space(py::handle self, ov::ErrorCollector& errors, py::handle nfe) {
    py::object space = self.attr("space"_n);
    if (truthy(space.attr("archived"_n)))
        errors.add(nfe, py::str("This aggregator cannot be moved to the space {space} because that space has been "
                                "deleted.")
                            .format("space"_a = space.attr("name"_n)));
}

void check_routing_group_and_name(py::handle self, ov::ErrorCollector& errors, py::handle nfe) {
    py::object space = self.attr("space"_n);
    py::object group = ov::related_or_none(self, "routing_group");
    if (!group.is_none() && !contains(space.attr("valid_routing_groups"_n), group))
        errors.add(nfe, py::str("This aggregator's routing group is not valid for space {}.").format(space.attr("name"_n)));
    if (truthy(self.attr("conflicting_hostname"_n)(space)))
        errors.add(py::str("name"), py::str("A node with the name {name} already exists in the space {space}.")
                                        .format("name"_a = self.attr("name"_n), "space"_a = space.attr("name"_n)));
}

void check_space_change(py::handle self, ov::ErrorCollector& errors, py::handle nfe) {
    if (self.attr("id"_n).is_none()) return;
    py::object stored = aggregator_cls.get().attr("objects"_n).attr("get"_n)("id"_a = self.attr("id"_n));
    py::object bonds;
    if (differ(stored.attr("space"_n), self.attr("space"_n))) {
        bonds = self.attr("bond_set"_n).attr("exclude"_n)("secondary_aggregator"_a = py::none()) |
                self.attr("secondary_bonds"_n).attr("all"_n)();
    } else {
        bonds = global("apps").attr("get_model"_n)("ovcore", "Bond").attr("objects"_n).attr("none"_n)();
    }
    if (truthy(bonds.attr("exists"_n)()))
        errors.add(nfe, py::str("This aggregator cannot be moved to the space {space} because some bonds would "
                                "have a primary and secondary aggregator in different spaces.")
                            .format("space"_a = space_name(self)));
}

void check_private_wan_routers(py::handle self, ov::ErrorCollector& errors, py::handle nfe) {
    py::object ip = self.attr("ip"_n);
    py::object ipv6 = self.attr("ipv6"_n);
    // An address its field refuses would fail the lookup; the field
    // reports it, once.
    if (!ov::cleaned(self, "ip") || !ov::cleaned(self, "ipv6")) return;
    py::handle Q = global("Q");
    py::object same = Q("ip"_a = ip);
    // Without an IPv6 address the aggregator matches no router by IPv6 (and
    // an empty text must not reach the inet column).
    if (truthy(ipv6)) same = same | Q("ipv6__isnull"_a = false, "ipv6"_a = ipv6);
    py::object routers = global("apps").attr("get_model"_n)("ovnode.PrivateWANRouter").attr("objects"_n);
    py::object router = routers.attr("unarchived"_n)()
                            .attr("filter"_n)("routing_group"_a = self.attr("routing_group"_n))
                            .attr("filter"_n)(same)
                            .attr("first"_n)();
    if (router.is_none()) return;
    if (same_address(router.attr("ip"_n), ip))
        errors.add(nfe, py::str("IP conflicts with private WAN router {pwr}.").format("pwr"_a = router.attr("name"_n)));
    if (truthy(ipv6) && same_address(router.attr("ipv6"_n), ipv6))
        errors.add(nfe, py::str("IPv6 conflicts with private WAN router {pwr}.").format("pwr"_a = router.attr("name"_n)));
}

void check_conflicting_route(py::handle self, const char* field, ov::ErrorCollector& errors, py::handle nfe) {
    if (!ov::cleaned(self, field)) return;
    py::object address = self.attr(field);
    py::object conflict = global("routing_group_conflicts_with")(self, "ip"_a = address);
    if (!truthy(conflict)) return;
    py::object post;
    py::handle model = reinterpret_cast<PyObject*>(Py_TYPE(conflict.ptr()));
    if (contains(self.attr("_bond_route_models"_n), model))
        post = py::str("on bond {bond}").format("bond"_a = py::str(conflict.attr("bond"_n)));
    else
        post = py::str("in space {space}").format("space"_a = conflict.attr("space"_n).attr("name"_n));
    errors.add(nfe, py::str("IPv{ipversion} conflicts with {type} {name} {post}.")
                        .format("ipversion"_a = address_of(address).attr("version"_n),
                                "type"_a = conflict.attr("_meta"_n).attr("verbose_name"_n),
                                "name"_a = conflict.attr("id"_n), "post"_a = post));
}

// The bonds' routing objects consume allocations given to the routing group;
// a new group can change which one each consumes. Only the two allocation
// columns are written, without the objects' save and signals.
void revalidate_bond_allocations(py::handle self) {
    if (self.attr("id"_n).is_none()) return;
    py::handle own_model = reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()));
    py::object stored = own_model.attr("objects"_n).attr("get"_n)("id"_a = self.attr("id"_n));
    if (!differ(self.attr("routing_group"_n), stored.attr("routing_group"_n))) return;
    static const char* const kRelations[] = {"connectedip_set", "route_set", "cpenatip_set"};
    for (const char* bonds_of : {"bond_set", "secondary_bonds"}) {
        py::object bonds = self.attr(bonds_of)
                               .attr("prefetch_related"_n)(kRelations[0], kRelations[1], kRelations[2])
                               .attr("select_related"_n)("space__private_wan");
        for (py::handle bond : bonds) {
            for (const char* relation : kRelations) {
                for (py::handle obj : bond.attr(relation).attr("all"_n)()) {
                    py::object before = obj.attr("allocation"_n);
                    obj.attr("clean_allocation"_n)();
                    if (!differ(obj.attr("allocation"_n), before)) continue;
                    py::handle model = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
                    model.attr("objects"_n)
                        .attr("filter"_n)("id"_a = obj.attr("id"_n))
                        .attr("update"_n)("_allocation"_a = obj.attr("_allocation_id"_n),
                                        "_delegation"_a = obj.attr("_delegation_id"_n));
                }
            }
        }
    }
}

void inherited_clean(py::handle self, ov::ErrorCollector& errors) {
    try {
        ov::super_attr(aggregator_cls, self, "clean")();
    } catch (py::error_already_set& e) {
        if (!ov::is(e, global("ValidationError"))) throw;
        e.value().attr("update_error_dict"_n)(errors.dict());
    }
}

// The allocation is worked out from the address, the space and the routing
// group; with one of them refused by its field there is nothing to work out.
bool usable_for_allocation(py::handle self) {
    if (!ov::cleaned(self, "ip")) return false;
    if (self.attr("routing_group_id"_n).is_none()) return true;
    return !ov::related_or_none(self, "space").is_none() && !ov::related_or_none(self, "routing_group").is_none();
}

}  // namespace

py::object aggregator_clean(py::handle self) {
    // The routing objects' allocations are written while validating; the
    // block makes a refused aggregator leave every row as it was.
    return ov::with(ov::atomic(), [&]() -> py::object {
        ov::ErrorCollector errors;
        py::handle nfe = global("NON_FIELD_ERRORS");
        ov::check_field_values(self, aggregator_cls.get(), errors);
        netconsole_defaults(self);
        check_netconsole(self, errors, nfe);
        check_failover_timing(self, errors);
        // Without its space (or with a routing group whose row is missing)
        // the checks against them are left to those fields' own errors.
        bool has_space = !ov::related_or_none(self, "space").is_none();
        if (has_space) {
            check_bonds_in_space(self, errors, nfe);
            check_archived_space(self, errors, nfe);
            check_routing_group_and_name(self, errors, nfe);
            check_space_change(self, errors, nfe);
        }
        bool has_group = !ov::related_or_none(self, "routing_group").is_none();
        if (has_space && has_group && truthy(self.attr("ip"_n))) {
            check_private_wan_routers(self, errors, nfe);
            check_conflicting_route(self, "ip", errors, nfe);
            check_conflicting_route(self, "ipv6", errors, nfe);
        }
        if (usable_for_allocation(self)) {
            self.attr("clean_allocation"_n)();
            revalidate_bond_allocations(self);
        }
        inherited_clean(self, errors);
        errors.raise_if_any();
        return py::none();
    });
}

}  // namespace aggregator
