// A space's VLAN in one routing group: how it is saved, deleted and
// validated, and the two conflict queries its validation asks.
#include "meshplan.hpp"
#include "field_checks.hpp"
#include "all_or_nothing.hpp"

#include <string>

namespace meshplan {

namespace {

py::object vlan_id_value(py::handle self) {
    try {
        return vlan_field_value(self, "vlan_id");
    } catch (py::error_already_set& e) {
        if (!ov::refused_value(e)) throw;
        return self.attr("vlan_id"_n);  // the base save reports the bad value
    }
}

// A field value for the checks of `clean`: whether it is set at all, and
// its typed value, or none when the field cannot read it (the field's own
// validation reports that, so the checks that compare it are skipped).
struct Value {
    bool set = false;
    py::object value;  // null when unreadable
    bool usable() const { return set && value; }
};

Value read(py::handle self, const char* field) {
    Value v;
    v.set = truthy(self.attr(field));
    if (!v.set) return v;
    try {
        v.value = vlan_field_value(self, field);
    } catch (py::error_already_set& e) {
        if (!ov::refused_value(e)) throw;
    }
    return v;
}

void set_message(ov::ErrorCollector& errors, const std::string& field, const char* message) {
    errors.dict()[py::str(field)] = py::str(message);
}

std::string decimal(py::handle value) { return py::str(value).cast<std::string>(); }

std::string conflict_message(py::handle vlan_id, const char* what, const py::list& ids) {
    std::string text = "The VLAN tag " + decimal(vlan_id) + what;
    if (py::len(ids) != 1) text += "s";
    text += " ";
    bool first = true;
    for (py::handle id : ids) {
        if (!first) text += " ";
        text += decimal(id);
        first = false;
    }
    return text + ".";
}

void check_exclusions(py::handle self, ov::ErrorCollector& errors, const std::string& fam) {
    const std::string list_field = fam + "_excluded_addresses";
    py::object raw = self.attr(list_field.c_str());
    Value pool = read(self, (fam + "_address_pool").c_str());
    // A value that is no list is the field's to report (a JSON text its
    // reading could turn into one already is one by now).
    if (!truthy(raw) || !pool.usable() || !(PyList_Check(raw.ptr()) || PyTuple_Check(raw.ptr()))) return;
    py::object base = self.attr("_meta"_n).attr("get_field"_n)(list_field).attr("base_field"_n);
    long position = 0;
    for (py::handle item : raw) {
        py::object address;
        try {
            address = base.attr("to_python"_n)(item);
        } catch (py::error_already_set& e) {
            if (!ov::refused_value(e)) throw;
        }
        if (address && truthy(address) && !pool.value.contains(address)) {
            errors.add(list_field.c_str(), "Item " + std::to_string(position) + " in the array did not validate: " +
                                               ov::str(address) + " is outside of the network " +
                                               ov::str(pool.value));
        }
        ++position;
    }
}

// One address family's static/gateway rules. The static address carries a
// prefix length; its host part is what is compared.
void check_pair(py::handle self, ov::ErrorCollector& errors, const std::string& fam, const std::string& label) {
    const std::string static_field = fam + "_static_address", gateway_field = fam + "_gateway_address";
    Value stat = read(self, static_field.c_str());
    Value gateway = read(self, gateway_field.c_str());
    Value pool = read(self, (fam + "_address_pool").c_str());
    py::object host = stat.usable() ? py::object(stat.value.attr("ip"_n)) : py::object();
    py::object network = pool.usable() ? py::object(pool.value.attr("network_address"_n)) : py::object();
    if (stat.set) {
        if (!gateway.set) {
            set_message(errors, gateway_field, (label + " gateway address must be provided.").c_str());
        } else if (host && gateway.usable() && equal(gateway.value, host)) {
            set_message(errors, static_field, (label + " static address cannot be the same as the gateway address.").c_str());
        }
        if (host && network && equal(host, network)) {
            set_message(errors, static_field, (label + " static address cannot be the same as the pool address.").c_str());
        }
    }
    if (gateway.set) {
        if (!stat.set) {
            set_message(errors, static_field, (label + " static address must be provided.").c_str());
        } else if (host && gateway.usable() && equal(host, gateway.value)) {
            set_message(errors, gateway_field, (label + " gateway address cannot be the same as the static address.").c_str());
        }
        if (gateway.usable() && network && equal(gateway.value, network)) {
            set_message(errors, gateway_field, (label + " gateway address cannot be the same as the pool address.").c_str());
        }
    }
}

// The tag as an integer, or none when it is missing or unreadable: the
// field's own validation reports those, and no interface could match.
py::object usable_vlan_id(py::handle self) {
    Value v = read(self, "vlan_id");
    return v.usable() ? v.value : py::object(py::none());
}

}  // namespace

py::object vlan_save(py::handle self, py::args args, py::kwargs kwargs) {
    bool need_recreate = false;
    py::handle cls = vlan_assignment_cls.get();
    try {
        py::object stored = cls.attr("objects"_n).attr("get"_n)("pk"_a = self.attr("pk"_n));
        need_recreate = !equal(stored.attr("vlan_id"_n), vlan_id_value(self));
    } catch (py::error_already_set& e) {
        if (!e.matches(cls.attr("DoesNotExist"_n))) throw;
    }
    // The write and the interface maintenance that follows it succeed or
    // fail together: a caller that sees the error must not find the change
    // stored with only some of its interfaces brought up to date.
    ov::all_or_nothing(self, ov::write_alias(self, args, kwargs, 2), [&] {
        ov::super_attr(vlan_assignment_cls, self, "save")(*args, **kwargs);
        self.attr("update_space_vlan_interfaces_for_aggregators"_n)("need_recreate"_a = need_recreate);
        return py::none();
    });
    return py::none();
}

py::object vlan_delete(py::handle self, py::args args, py::kwargs kwargs) {
    // Each interface goes through its own delete, so its own follow-up work
    // runs; either all of them and the row go, or nothing does.
    ov::all_or_nothing(self, ov::write_alias(self, args, kwargs, 0), [&] {
        py::object interfaces = vlan_model("ovcore.SpaceVLANInterface")
                                    .attr("objects"_n)
                                    .attr("filter"_n)("space_routing_group_vlan_assignment"_a = self);
        for (py::handle interface : interfaces) interface.attr("delete"_n)();
        ov::super_attr(vlan_assignment_cls, self, "delete")(*args, **kwargs);
        return py::none();
    });
    return py::none();
}

py::object vlan_clean(py::handle self) {
    ov::ErrorCollector errors;
    ov::check_field_values(self, vlan_assignment_cls.get(), errors);
    py::object non_field = global("NON_FIELD_ERRORS");

    // A plan or routing group that is unset or missing is reported by its
    // field; nothing can be checked against it.
    py::object group = ov::related_or_none(self, "routing_group");
    py::object plan = ov::related_or_none(self, "mesh_plan");
    py::object space = plan.is_none() ? py::object(py::none()) : ov::related_or_none(plan, "space");
    if (!group.is_none() && !space.is_none()) {
        py::object allowed = space.attr("valid_routing_groups"_n);
        if (!allowed.attr("filter"_n)("id"_a = group.attr("id"_n)).attr("exists"_n)().cast<bool>()) {
            errors.add("routing_group", ov::str(group) + " is not a valid routing group");
        }
    }
    if (truthy(self.attr("ipv4_excluded_addresses"_n)) && !truthy(self.attr("ipv4_address_pool"_n))) {
        errors.add(non_field, py::str("IPv4 excluded addresses can not be set without an IPv4 pool"));
    }
    if (truthy(self.attr("ipv6_excluded_addresses"_n)) && !truthy(self.attr("ipv6_address_pool"_n))) {
        errors.add(non_field, py::str("IPv6 excluded addresses can not be set without an IPv6 pool"));
    }
    check_exclusions(self, errors, "ipv4");
    check_exclusions(self, errors, "ipv6");

    py::object vlan_id = usable_vlan_id(self);
    if (!vlan_id.is_none() && !group.is_none()) {
        py::list vlan_ids;
        for (py::handle interface : self.attr("get_conflicting_vlan_interfaces"_n)()) {
            vlan_ids.append(interface.attr("node_id"_n));
        }
        if (py::len(vlan_ids) > 0) {
            errors.add("vlan_id", conflict_message(vlan_id, " conflicts with an existing VLAN interface on aggregator",
                                                   vlan_ids));
        }
        py::list name_ids;
        for (py::handle aggregator : self.attr("get_aggregators_with_conflicting_ifnames"_n)()) {
            name_ids.append(aggregator.attr("id"_n));
        }
        if (py::len(name_ids) > 0) {
            errors.add("vlan_id", conflict_message(vlan_id, " conflicts with an interface name on aggregator", name_ids));
        }
    }

    check_pair(self, errors, "ipv4", "IPv4");
    check_pair(self, errors, "ipv6", "IPv6");
    errors.raise_if_any();
    return py::none();
}

py::object vlan_conflicting_vlan_interfaces(py::handle self) {
    py::object group_aggregators =
        vlan_model("ovnode.Aggregator").attr("objects"_n).attr("filter"_n)("routing_group_id"_a = self.attr("routing_group_id"_n));
    return vlan_model("ovcore.VLANInterface")
        .attr("objects"_n)
        .attr("filter"_n)("node__in"_a = group_aggregators.attr("values"_n)("pk"),
                        "vlan_tag"_a = usable_vlan_id(self),
                        "ethernet_interface__managed_trunk_interface"_a = true);
}

py::object vlan_aggregators_with_conflicting_ifnames(py::handle self) {
    py::object ethernet = vlan_model("ovcore.EthernetInterface");
    py::object kinds = ov::list(ethernet, vlan_model("ovcore.VLANInterface"), vlan_model("ovcore.VXLANInterface"),
                                vlan_model("ovcore.BridgeInterface"));
    std::string tag = decimal(usable_vlan_id(self));
    py::list result;
    py::object group_aggregators =
        vlan_model("ovnode.Aggregator").attr("objects"_n).attr("filter"_n)("routing_group_id"_a = self.attr("routing_group_id"_n));
    for (py::handle aggregator : group_aggregators) {
        py::object trunk;
        try {
            trunk = ethernet.attr("objects"_n).attr("get"_n)("node"_a = aggregator, "managed_trunk_interface"_a = true);
        } catch (py::error_already_set& e) {
            if (!e.matches(ethernet.attr("DoesNotExist"_n))) throw;
            continue;
        }
        py::str ifname(ov::str(trunk.attr("ifname"_n)) + "." + tag);
        bool taken = false;
        for (py::handle kind : kinds) {
            taken = truthy(kind.attr("ifname_exists"_n)(aggregator, ifname)) || taken;
        }
        if (taken) result.append(aggregator);
    }
    return result;
}

}  // namespace meshplan
