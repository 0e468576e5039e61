// The managed-mesh WireGuard interface of an aggregator: its link address in
// 240.0.0.0/4, derived from its id, and at most one interface record "wg-mesh"
// with a peer for every other mesh aggregator that the two encryption
// settings allow. Worked out anew on every read; nothing is stored. The
// records hold public keys only.
#include "bird/bird.hpp"

namespace aggregator {

using bird::add;

namespace {

py::object model(const char* label) { return global("apps").attr("get_model"_n)(label); }

// The keyword name is only known at run time, so it goes through a dict. The key is copied into a
// Python string, so the caller's temporary c_str() may die afterwards.
py::object Q1(const char* lookup, py::handle value) {
    py::dict d;
    d[lookup] = value;
    return global("Q")(**d);
}

// One tie of an aggregator to a managed mesh: the mode and the enabled flag
// are read on the plan reached through that same tie.
py::object tie(const std::string& path) {
    py::object mode = model("ovcore.MeshPlan").attr("MODES"_n).attr("managed_mesh"_n);
    // Both conditions sit in one Q. In separate filter() calls a to-many tie could match the mode
    // on one plan and the enabled flag on another.
    return Q1((path + "__mode").c_str(), mode).attr("__and__"_n)(Q1((path + "__enabled").c_str(), py::bool_(true)));
}

// Aggregators in any enabled managed mesh, through any of their ties.
py::object mesh_condition() {
    std::vector<py::object> ties;
    for (const char* path : {"bond__space__private_wan", "secondary_bonds__space__private_wan",
                             "interfaces__space__private_wan", "aggregatorprotocol__space__private_wan",
                             "managedmeshgatewayaggregator__mesh_plan"})
        ties.push_back(tie(path));
    return ov::any_of_related(aggregator_cls.get(), ties);
}

// Id 300 gives 4026531840 + 300, which is 240.0.1.44. Ids must stay below 268435456 (2^28), since
// IPv4Address raises on a value past 32 bits.
py::object address_of(py::handle agg_id) {
    return ov::name("ipaddress", "IPv4Address")(add(global("WIREGUARD_PEER_BASE"), agg_id));
}

const ov::MemberSignature get_wireguard_ip_address_sig{"get_wireguard_ip_address", {"agg_id"}};

py::object wireguard_ip_address_fn(py::args args, py::kwargs kwargs) {
    auto bound = get_wireguard_ip_address_sig.bind(args, kwargs);
    return address_of(bound[0]);
}

py::object peer_configuration(py::handle agg_id, py::handle agg_ip, py::handle agg_wireguard_key) {
    py::dict peer;
    peer["endpoint_ip"] = py::str(agg_ip);
    peer["endpoint_port"] = global("WIREGUARD_DEFAULT_PORT");
    peer["public_key"] = agg_wireguard_key;
    peer["allowed_ips"] = ov::list(py::str("{}/32").format(global("get_wireguard_ip_address")(agg_id)));
    peer["persistent_keepalive"] = global("WIREGUARD_DEFAULT_PERSISTENT_KEEPALIVE");
    return peer;
}

const ov::MemberSignature get_wireguard_peer_configuration_sig{
    "get_wireguard_peer_configuration", {"agg_id", "agg_ip", "agg_wireguard_key"}};

py::object wireguard_peer_configuration_fn(py::args args, py::kwargs kwargs) {
    auto bound = get_wireguard_peer_configuration_sig.bind(args, kwargs);
    return peer_configuration(bound[0], bound[1], bound[2]);
}

}  // namespace

void define_wireguard_functions(py::module_& m) {
    m.attr("get_wireguard_ip_address"_n) = ov::function<&wireguard_ip_address_fn>(
        m, "get_wireguard_ip_address", nullptr,
        "Return the IPv4 mesh link address of aggregator agg_id: WIREGUARD_PEER_BASE plus agg_id.");
    m.attr("get_wireguard_peer_configuration"_n) = ov::function<&wireguard_peer_configuration_fn>(
        m, "get_wireguard_peer_configuration", "(agg_id, agg_ip, agg_wireguard_key)",
        "Return a new WireGuard peer record for another aggregator from its id, address and public key.");
}

py::object get_wireguard_ip_interface(py::handle self) {
    py::str text = py::str("{}/4").format(global("get_wireguard_ip_address")(self.attr("id"_n)));
    return ov::name("ipaddress", "IPv4Interface")(text);
}

// Gives an empty list in three cases: no key of its own, no tie to an enabled managed mesh, or no
// peer left after the encryption settings. Otherwise the list holds one record.
py::object wireguard_interfaces(py::handle self) {
    py::list result;
    if (!truthy(self.attr("wireguard_key"_n))) return result;
    py::object id = self.attr("id"_n);
    py::object rows = aggregator_cls.get().attr("objects"_n);
    // Membership is tested with the same condition that selects the peers below, so both sides of
    // a link are judged alike.
    if (!truthy(rows.attr("filter"_n)(mesh_condition()).attr("filter"_n)("id"_a = id).attr("exists"_n)())) return result;

    py::object settings = settings_row(self);
    bool within = truthy(settings.attr("private_wan_encrypt_within_routing_groups"_n));
    bool between = truthy(settings.attr("private_wan_encrypt_between_routing_groups"_n));

    // The loop reads these columns by position, so their order must match indexes 0 to 3. Sorting
    // by id keeps the peer list in the same order from one read to the next.
    py::object candidates = rows.attr("filter"_n)(mesh_condition())
                                .attr("exclude"_n)("id"_a = id)
                                .attr("exclude"_n)("wireguard_key__isnull"_a = true)
                                .attr("order_by"_n)("id")
                                .attr("values_list"_n)("id", "ip", "routing_group_id", "wireguard_key");
    py::object own_group = self.attr("routing_group_id"_n);
    py::object peer_of = global("get_wireguard_peer_configuration");
    py::list peers;
    for (py::handle row : candidates) {
        // Compares raw group ids without loading the groups. With own group 3, within on and
        // between off, a row of group 3 is kept and one of group 4 skipped. Two None ids compare
        // equal and so fall under the within setting.
        bool same = py::reinterpret_borrow<py::object>(row[py::int_(2)]).equal(own_group);
        if (!(same ? within : between)) continue;
        peers.append(peer_of(row[py::int_(0)], row[py::int_(1)], row[py::int_(3)]));
    }
    if (py::len(peers) == 0) return result;

    py::dict record;
    record["ifname"] = "wg-mesh";
    record["ip_addresses"] = ov::list(py::str(self.attr("get_wireguard_ip_interface"_n)()));
    record["mac"] = py::none();
    record["mtu"] = py::none();
    record["peers"] = peers;
    // The same constant is every peer's endpoint_port, so both ends agree without exchanging
    // ports.
    record["listen_port"] = global("WIREGUARD_DEFAULT_PORT");
    record["fw_mark"] = global("WIREGUARD_DEFAULT_FWMARK");
    record["id"] = global("PRIVATE_WAN_WIREGUARD_STARTING_ID");
    result.append(record);
    return result;
}

}  // namespace aggregator
