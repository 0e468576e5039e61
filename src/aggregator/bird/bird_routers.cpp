// The aggregator's BGP sessions with a private WAN router of its routing
// group, one in each of its spaces that run their private WAN through
// such routers.
#include "bird/bird.hpp"

namespace aggregator {

using namespace bird;

namespace {

// Both ends of a session add their node id to this start of the private 32-bit AS range, so
// aggregator 7 speaks as AS 4200000007.
constexpr long long kAsBase = 4200000000LL;
constexpr long long kMeshBase = 4026531840LL;  // 240.0.0.0

// The address of node `node_id`'s mesh interface in the space: each space
// has its block of 65536 addresses in 240.0.0.0/4.
py::object mesh_address(py::handle space_id, py::handle node_id) {
    py::object offset = add(py::int_(kMeshBase), ov::name("operator", "lshift")(space_id, py::int_(16)));
    return global("ip_address")(add(offset, node_id));
}

py::object router_session(py::handle self, py::handle pwr, py::handle space) {
    py::object space_id = space.attr("id"_n), key = space.attr("key"_n);
    py::object aggregator_id = self.attr("id"_n), router_id = pwr.attr("id"_n);
    std::string table = space_table_base(space_id);

    py::object value = global("AggregatorProtocol")();
    value.attr("protocol"_n) = "bgp";
    // BIRD takes a protocol name only once, so the space key and router id together keep the
    // sessions apart.
    value.attr("protocol_name"_n) = py::str("spc{}_pwr{}").format(key, router_id);
    value.attr("vrf"_n) = py::str("vrf-{}").format(key);
    py::dict channel = session_channel();
    value.attr("ipv4"_n) = channel;
    value.attr("ipv6"_n) = channel;

    // The aggregator id sits just above the low 32 bits, which hold the router id: ids 5 and 9
    // give fe80:2::5:0:9. No space id goes in, so the pair has the same next hop in all its
    // spaces.
    py::object next_hop = add(global("ip_address")("fe80:2::"),
                              add(ov::name("operator", "lshift")(aggregator_id, py::int_(32)), router_id));
    py::dict bgp;
    bgp["direct"] = true;
    bgp["local"] = mapping({{"ip", mesh_address(space_id, aggregator_id)},
                            {"port", py::int_(179)},
                            {"asn", add(py::int_(kAsBase), aggregator_id)}});
    bgp["neighbor"] = mapping({{"ip", mesh_address(space_id, router_id)},
                               {"port", py::int_(1179)},
                               {"asn", add(py::int_(kAsBase), router_id)}});
    put_session_timers(bgp);
    py::str v4(table + "ipv4"), v6(table + "ipv6");
    bgp["ipv4"] = session_ipv4(v4, 500);
    // Preference 500 is below the 1000 of the spaces' kernel protocols, so a kernel route wins
    // over this one for the same network.
    bgp["ipv6"] = mapping({{"import", py::str("all")},
                           {"export", py::str("filter")},
                           {"export_filter", py::str("bgp_out")},
                           {"preference", py::int_(500)},
                           {"table", v6},
                           {"igp_table", v6},
                           {"next_hop_address", next_hop},
                           {"next_hop_self", py::str("")}});
    value.attr("bgp"_n) = bgp;
    return value;
}

}  // namespace

const ov::MemberSignature get_pwr_private_wan_bird_configuration_sig{
    "get_pwr_private_wan_bird_configuration", {"self", "/", "pwr"}};

py::object get_pwr_private_wan_bird_configuration(py::handle self, py::args args, py::kwargs kwargs) {
    py::object pwr = get_pwr_private_wan_bird_configuration_sig.bind(args, kwargs)[0];
    // No matching space gives an empty string, not None. The text names the space tables without
    // declaring them, so it must follow the chunks that do.
    py::object spaces = self.attr("active_spaces"_n).attr("filter"_n)(
        "private_wan__mode"_a = global("MeshPlan").attr("MODES"_n).attr("with_pwan_routers"_n));
    std::string text;
    for (py::handle space : spaces) text += ov::str(render_protocol(router_session(self, pwr, space)));
    return py::str(text);
}

}  // namespace aggregator
