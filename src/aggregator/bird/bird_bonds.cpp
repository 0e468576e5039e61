// The aggregator's side of the BGP sessions with the bonders of its bonds,
// through each bond's tunnel.
#include "bird/bird.hpp"

namespace aggregator {

using namespace bird;

namespace {

// An AS number is the base plus the row's id, so aggregator 7 gets 4200000007 and bond 7 gets
// 4210000007. The two ranges stay apart as long as aggregator ids are below 10000000. Both bases
// exceed a signed 32-bit int, hence long long.
constexpr long long kAggregatorAsBase = 4200000000LL;
constexpr long long kBondAsBase = 4210000000LL;

// The bonder's end of the tunnel: the first, even address of its /31. The
// aggregator's end is the one above it, so anything else would put the
// session on another bond's tunnel.
py::object bonder_end(py::handle bond) {
    py::object subnet = bond.attr("tunnel_subnet"_n);
    auto refuse = [&]() -> py::object {
        throw py::value_error("bond " + ov::str(bond.attr("id"_n)) +
                              ": not the first address of an IPv4 tunnel /31: " + ov::str(py::repr(subnet)));
    };
    if (!py::isinstance<py::str>(subnet)) return refuse();
    py::object address;
    try {
        address = global("ip_address")(subnet);
    } catch (py::error_already_set& e) {
        // Only a parse failure becomes the message naming the bond; other Python errors pass
        // through unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        return refuse();
    }
    if (!equal(address.attr("version"_n), py::int_(4)) || truthy(py::int_(address).attr("__and__"_n)(py::int_(1))))
        return refuse();
    return address;
}

py::object bond_session(py::handle self, py::handle bond, const std::string& table) {
    py::object value = global("AggregatorProtocol")();
    value.attr("protocol"_n) = "bgp";
    value.attr("protocol_name"_n) = py::str("bond{}").format(bond.attr("id"_n));
    py::dict channel = session_channel();
    value.attr("ipv4"_n) = channel;
    value.attr("ipv6"_n) = channel;

    // Checks the subnet before any settings are built, so a bad one throws here and no session is
    // rendered from it.
    py::object local_ip = add(bonder_end(bond), py::int_(1));
    py::dict bgp;
    bgp["direct"] = true;
    bgp["local"] = mapping({{"ip", local_ip},
                            {"asn", add(py::int_(kAggregatorAsBase), self.attr("id"_n))},
                            {"port", py::int_(1179)}});
    bgp["neighbor"] = mapping({{"ip", bond.attr("tunnel_subnet"_n)},
                               {"port", py::int_(179)},
                               {"asn", add(py::int_(kBondAsBase), bond.attr("id"_n))}});
    bgp["interface"] = py::str("tun{}").format(bond.attr("id"_n));
    put_session_timers(bgp);
    py::str v4(table + "ipv4"), v6(table + "ipv6");
    bgp["ipv4"] = session_ipv4(v4, 800);
    // The session runs between IPv4 addresses, so the peer's address cannot serve as an IPv6 next
    // hop; a fixed one is given instead of the direct gateway used for IPv4.
    bgp["ipv6"] = mapping({{"import", py::str("all")},
                           {"export", py::str("filter")},
                           {"export_filter", py::str("bgp_out")},
                           {"preference", py::int_(800)},
                           {"next_hop_address", py::str("fe80:1::a")},
                           {"next_hop_self", py::str("")},
                           {"table", v6},
                           {"igp_table", v6}});
    value.attr("bgp"_n) = bgp;
    return value;
}

}  // namespace

const ov::MemberSignature get_bond_bird_configuration_sig{
    "get_bond_bird_configuration", {"self", "/", "space", "current_bonds"}};

py::object get_bond_bird_configuration(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = get_bond_bird_configuration_sig.bind(args, kwargs);
    py::object space = a[0], current_bonds = a[1];
    // Space 3 gives krt8195, to which the session adds ipv4 or ipv6 for the table of each family.
    std::string table = space_table_base(space.attr("id"_n));

    // Sorted in memory: bonds loaded with the space cost no further query.
    py::list bonds = ov::name("builtins", "sorted")(space.attr("bonds"_n).attr("all"_n)(),
                                                    "key"_a = ov::name("operator", "attrgetter")("id"));
    py::object aggregator_id = self.attr("id"_n);
    std::string text;
    for (py::handle bond : bonds) {
        // A bond needs both: this aggregator as its current one, and its id among current_bonds.
        // Other bonds of the space are skipped, and with none left the result is an empty string.
        if (!equal(bond.attr("current_aggregator_id"_n), aggregator_id)) continue;
        if (!contains(current_bonds, bond.attr("id"_n))) continue;
        // Rendering also notes the session's tables, so the text's writer can declare missing ones
        // ahead of this chunk. One refused bond ends the whole call with its error.
        text += ov::str(render_protocol(bond_session(self, bond, table)));
    }
    return py::str(text);
}

}  // namespace aggregator
