// The space VLAN interfaces of an assignment: creating one on an
// aggregator's managed trunk, and bringing all of them into line with the
// assignment and the aggregators that serve the space.
#include "meshplan.hpp"

#include <string>
#include <vector>

namespace meshplan {

namespace {

// Reconciles the stored space VLAN interfaces of one assignment with its current settings. A run
// picks the active aggregators and the primary one, removes interfaces that no longer belong,
// corrects the addresses of the rest, and then creates what is missing. Both address families go
// through the same steps by way of Family, whose excluded list and host iterator are shared by the
// whole run, so that no two interfaces draw the same host. The has_space_vlan_interfaces entry of
// each aggregator row carries the state from the correcting loop to the creating loop.
[[noreturn]] void raise_no_trunk() {
    py::object exc_type = global("NoDefaultTrunkException");
    py::object exc = exc_type();
    PyErr_SetObject(exc_type.ptr(), exc.ptr());
    throw py::error_already_set();
}

// One address family of a run: the assignment's values, the run's excluded
// list and the one host sequence of the pool.
struct Family {
    int version;
    std::string space_field;    // the interface's host address
    std::string gateway_field;  // the interface's gateway
    py::object pool, stat, gateway;
    py::list excluded;
    // Set only for a family with a pool, so has_pool() must be checked before next_host is called.
    py::object hosts;  // iterator over the pool's hosts, or null

    Family(py::handle self, int v) : version(v) {
        const std::string fam = v == 4 ? "ipv4" : "ipv6";
        space_field = "space_" + fam + "_address";
        gateway_field = fam + "_gateway_address";
        pool = vlan_field_value(self, (fam + "_address_pool").c_str());
        stat = vlan_field_value(self, (fam + "_static_address").c_str());
        gateway = vlan_field_value(self, (fam + "_gateway_address").c_str());
    }
    bool has_pool() const { return truthy(pool); }
    bool has_static() const { return truthy(stat); }

    // The next host of the pool that `skip` does not hold; hosts passed over
    // are used up as well. Null when the pool has no host left.
    py::object next_host(const py::list& skip) {
        // The iterator moves forward only, so a host handed out once does not come up again and
        // need not be added to the skip list.
        for (;;) {
            PyObject* h = PyIter_Next(hosts.ptr());
            if (!h) {
                // PyIter_Next returns null both at the end and on an error; only the pending
                // Python error tells them apart.
                if (PyErr_Occurred()) throw py::error_already_set();
                return py::object();
            }
            py::object host = py::reinterpret_steal<py::object>(h);
            if (!skip.contains(host)) return host;
        }
    }

    // A host of the pool as an interface address with the pool's prefix.
    py::object with_prefix(py::handle host) const {
        std::string text = ov::str(host) + "/" + ov::str(pool.attr("prefixlen"_n));
        return ov::name("ipaddress", "ip_interface")(text);
    }

    // An empty entry belongs to neither version; testing it first avoids reading a version from
    // None.
    bool of_version(py::handle address) const {
        return truthy(address) && address.attr("version"_n).cast<int>() == version;
    }
};

// A new list of the elements (a py::list made from a list shares it).
py::list copy(py::handle value) {
    // None counts as no elements, since an interface may have no address list set.
    if (value.is_none()) return py::list();
    PyObject* l = PySequence_List(value.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

}  // namespace

// bind returns the values in this order without self, so a[0] is aggregator_id and a[5] is
// ipv6_gateway_address. Moving a parameter shifts the indexes used below.
const ov::MemberSignature create_space_vlan_interface_for_aggregator_sig{
    "_create_space_vlan_interface_for_aggregator", {"self", "/", "aggregator_id", {"ipv4_host", Py_None}, {"ipv6_host", Py_None}, {"ip_addresses", Py_None}, {"ipv4_gateway_address", Py_None}, {"ipv6_gateway_address", Py_None}}};

py::object vlan_create_interface(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = create_space_vlan_interface_for_aggregator_sig.bind(args, kwargs);
    py::object aggregator_id = a[0];
    py::object ethernet = vlan_model("ovcore.EthernetInterface");
    py::object space_vlan = vlan_model("ovcore.SpaceVLANInterface");

    py::object trunk;
    try {
        trunk = ethernet.attr("objects"_n).attr("get"_n)("node_id"_a = aggregator_id, "managed_trunk_interface"_a = true);
    } catch (py::error_already_set& e) {
        // Only a missing trunk is turned into NoDefaultTrunkException; other errors, such as
        // several trunks being found, pass through unchanged.
        if (!e.matches(ethernet.attr("DoesNotExist"_n))) throw;
        raise_no_trunk();
    }
    try {
        space_vlan.attr("objects"_n).attr("get"_n)("aggregator_id"_a = aggregator_id,
                                               "space_routing_group_vlan_assignment"_a = self);
        // An existing interface is left untouched and None is returned, so the update run may call
        // this for an aggregator that is already served.
        return py::none();
    } catch (py::error_already_set& e) {
        if (!e.matches(space_vlan.attr("DoesNotExist"_n))) throw;
    }
    py::object ip_addresses = a[3].is_none() ? py::object(py::list()) : a[3];
    py::object interface = space_vlan(
        "node_id"_a = aggregator_id, "aggregator_id"_a = aggregator_id, "space"_a = self.attr("mesh_plan"_n).attr("space"_n),
        "space_routing_group_vlan_assignment"_a = self, "vlan_tag"_a = self.attr("vlan_id"_n),
        "ethernet_interface"_a = trunk, "space_ipv4_address"_a = a[1], "space_ipv6_address"_a = a[2],
        "ip_addresses"_a = ip_addresses, "ipv4_gateway_address"_a = a[4], "ipv6_gateway_address"_a = a[5]);
    // Django's save() does not call clean() by itself. Validating first means that a refused
    // interface is never stored.
    interface.attr("clean"_n)();
    interface.attr("save"_n)();
    return interface;
}

const ov::MemberSignature update_space_vlan_interfaces_for_aggregators_sig{
    "update_space_vlan_interfaces_for_aggregators", {"self", "/", {"need_recreate", Py_False}}};

// Works in three phases: gather rows and reserved addresses, correct or delete the existing
// interfaces, then create the missing ones. Reservation has to come first, or a new host could
// collide with one that a later interface still holds.
py::object vlan_update_interfaces(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = update_space_vlan_interfaces_for_aggregators_sig.bind(args, kwargs);
    const bool need_recreate = truthy(a[0]);
    const py::str mark("has_space_vlan_interfaces");

    // Gathering. The active rows are read once; the primary row is one of
    // them (the same record), so a mark set through either name is seen
    // through both.
    py::object active = self.attr("get_active_aggregators"_n)();
    py::list active_ids;
    for (py::handle row : active) active_ids.append(row["id"]);
    py::object primary = self.attr("get_primary_aggregator"_n)(active);
    py::object gateway_query = self.attr("get_gateway_aggregators"_n)();
    py::object space_vlan = vlan_model("ovcore.SpaceVLANInterface");
    Family v4(self, 4), v6(self, 6);
    const bool has_pool = v4.has_pool() || v6.has_pool();
    const bool has_static = v4.has_static() || v6.has_static();
    py::object existing = space_vlan.attr("objects"_n).attr("filter"_n)("space_routing_group_vlan_assignment"_a = self);

    if (primary.is_none()) {
        // There is no primary only when no aggregator of the routing group has a managed trunk, so
        // there is nothing left to carry an interface.
        for (py::handle interface : existing) interface.attr("delete"_n)();
        return py::none();
    }

    // The row arrives with the id of its interface, or None, under this mark. Clearing it sends
    // the primary through creation unless the loop below has set its static addresses.
    primary[mark] = false;
    // The lists grow during the run, so they are copied to leave the lists returned by the methods
    // alone.
    v4.excluded = copy(self.attr("get_excluded_ipv4_addresses"_n)());
    v6.excluded = copy(self.attr("get_excluded_ipv6_addresses"_n)());
    for (Family* f : {&v4, &v6}) {
        if (f->has_pool()) f->hosts = py::iter(f->pool.attr("hosts"_n)());
    }
    const bool none_active = !truthy(active);
    py::object primary_id = primary["id"];
    auto of_primary = [&](py::handle interface) { return equal(interface.attr("aggregator_id"_n), primary_id); };
    // With no aggregator active, the primary aggregator still carries the
    // assignment's interface: it is kept and readdressed like any other,
    // rather than deleted and built again on every run.
    auto kept_aggregator = [&](py::handle interface) {
        return none_active ? of_primary(interface) : active_ids.contains(interface.attr("aggregator_id"_n));
    };

    // Addresses of kept interfaces are never handed to another one.
    if (has_pool) {
        for (py::handle interface : existing) {
            if (!kept_aggregator(interface)) continue;
            for (Family* f : {&v4, &v6}) {
                py::object address = interface.attr(f->space_field.c_str());
                if (f->has_pool() && truthy(address)) f->excluded.append(address.attr("ip"_n));
            }
        }
    }

    py::object gateway_ids;  // read at first need
    auto is_gateway = [&](py::handle interface) {
        // Reached only for an interface whose aggregator is not active, so most runs can do
        // without this query.
        if (!gateway_ids) {
            py::list ids;
            for (py::handle aggregator : gateway_query) ids.append(aggregator.attr("pk"_n));
            gateway_ids = ids;
        }
        return gateway_ids.contains(interface.attr("aggregator_id"_n));
    };

    for (py::handle interface : existing) {
        bool modified = false;
        bool remove = need_recreate;
        if (!remove) {
            remove = none_active ? !of_primary(interface)
                                 : !active_ids.contains(interface.attr("aggregator_id"_n)) && !is_gateway(interface);
        }
        if (remove) {
            interface.attr("delete"_n)();
            // Clears the mark of every active row, not just the one concerned. A row whose
            // interface still exists is caught by the existence check in vlan_create_interface.
            for (py::handle row : active) row[mark] = false;
            continue;
        }

        for (Family* f : {&v4, &v6}) {
            const char* field = f->space_field.c_str();
            py::object address = interface.attr(field);
            if (f->has_pool()) {
                py::list skip = copy(f->excluded);
                bool has_address = truthy(address);
                py::object ip = has_address ? py::object(address.attr("ip"_n)) : py::object();
                if (has_address && skip.contains(ip)) skip.attr("remove"_n)(ip);
                if (!has_address || skip.contains(ip) || !f->pool.contains(ip)) {
                    modified = true;
                    py::object host = f->next_host(skip);
                    if (host) interface.attr(field) = f->with_prefix(host);
                }
            } else if (truthy(address)) {
                interface.attr(field) = py::none();
                modified = true;
            }
        }

        if (truthy(interface.attr("ip_addresses"_n))) {
            for (Family* f : {&v4, &v6}) {
                py::list own;
                for (py::handle address : interface.attr("ip_addresses"_n)) {
                    if (f->of_version(address)) own.append(address);
                }
                // Static addresses belong to the primary's interface alone. When another
                // aggregator becomes primary, or the static address is unset, the old entries of
                // that version go together with the gateway.
                if (py::len(own) > 0 && (!f->has_static() || !of_primary(interface))) {
                    py::list kept = copy(interface.attr("ip_addresses"_n));
                    for (py::handle address : own) kept.attr("remove"_n)(address);
                    interface.attr("ip_addresses"_n) = kept;
                    interface.attr(f->gateway_field.c_str()) = py::none();
                    modified = true;
                }
            }
        }

        if (of_primary(interface) && truthy(primary["openvpn_connected"])) {
            for (Family* f : {&v4, &v6}) {
                if (!f->has_static()) continue;
                py::list addresses = copy(interface.attr("ip_addresses"_n));
                if (!addresses.contains(f->stat)) {
                    py::list others;
                    for (py::handle address : addresses) {
                        if (truthy(address) && !f->of_version(address)) others.append(address);
                    }
                    others.append(f->stat);
                    interface.attr("ip_addresses"_n) = others;
                }
                interface.attr(f->gateway_field.c_str()) = f->gateway;
                modified = true;
            }
            // Tells the creating loop that the primary's interface exists and is up to date.
            primary[mark] = true;
        }

        if (modified) interface.attr("save"_n)();
    }

    py::object to_create = active;
    // With no aggregator active, only a static address justifies an interface, and it goes on the
    // primary; a pool alone creates nothing.
    if (none_active) to_create = has_static ? py::object(ov::list(primary)) : py::object(py::list());

    for (py::handle row : to_create) {
        if (truthy(row[mark])) continue;
        if (!has_pool && !has_static) continue;
        py::object hosts[2] = {py::none(), py::none()};
        int i = 0;
        for (Family* f : {&v4, &v6}) {
            if (f->has_pool()) {
                // The excluded list holds the addresses of kept interfaces as well, and hosts
                // drawn earlier are already behind the iterator. The entry stays None when the
                // family has no pool or the pool is used up.
                py::object host = f->next_host(f->excluded);
                if (host) hosts[i] = f->with_prefix(host);
            }
            ++i;
        }
        py::list ip_addresses;
        py::object gateways[2] = {py::none(), py::none()};
        // Matches the rule for existing interfaces: the static and gateway addresses go only to
        // the primary, and only while its OpenVPN is connected.
        if (has_static && equal(row["id"], primary_id) && truthy(row["openvpn_connected"])) {
            i = 0;
            for (Family* f : {&v4, &v6}) {
                if (f->has_static()) {
                    ip_addresses.append(f->stat);
                    gateways[i] = f->gateway;
                }
                ++i;
            }
        }
        // An exception from here ends the whole run. vlan_save calls the run inside
        // all_or_nothing, so the assignment's own write is then undone as well.
        self.attr("_create_space_vlan_interface_for_aggregator"_n)(
            "aggregator_id"_a = row["id"], "ipv4_host"_a = hosts[0], "ipv6_host"_a = hosts[1],
            "ip_addresses"_a = ip_addresses, "ipv4_gateway_address"_a = gateways[0],
            "ipv6_gateway_address"_a = gateways[1]);
    }
    return py::none();
}

}  // namespace meshplan
