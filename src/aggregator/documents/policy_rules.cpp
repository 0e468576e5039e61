// Policy-routing rules of the bond tunnels ending on the aggregator: their
// public networks and tunnel addresses use the main table, everything else
// the private WAN table of the bond's space.
#include "aggregator.hpp"

#include <algorithm>

namespace aggregator {

namespace {

constexpr long kMainTable = 254;
constexpr long kPrivateWanTableBase = 8192;

// What the rules read of each bond: its space's private WAN flag (joined)
// and the related sets its routed networks come from. The services of a
// connected IP give networks only when it is an IPv6 one.
constexpr const char* kRuleRelations[] = {"route_set", "cpenatip_set", "connectedip_set"};
constexpr const char* kIpv6ServiceSets[] = {
    "dhcpv6nontemporaryaddressservice_set",
    "dhcpv6prefixdelegationservice_set",
    "routeradvertisementservice_set",
};

py::dict rule(long priority, py::object from, const std::string& iif, bool ipv6_family, py::object table) {
    py::dict r;
    r["priority"] = priority;
    r["from"] = std::move(from);
    r["to"] = py::none();
    r["iif"] = iif;
    if (ipv6_family) r["family"] = 6;
    r["table"] = std::move(table);
    return r;
}

}  // namespace

namespace {

// Each set of `relations` of the `rows` loaded for all of them with one
// query, as lists (no query set built per row), and left where the rows'
// related managers answer from. The rows are the rules' own and never
// leave the build: a list serves the walk over a set and nothing else.
void load_as_lists(py::handle rows, const char* const* relations, size_t count) {
    if (py::len(rows) == 0) return;
    py::list lookups;
    for (size_t i = 0; i < count; ++i)
        lookups.append(ov::models("Prefetch")(relations[i], "to_attr"_a = std::string("_rule_") + relations[i]));
    ov::models("prefetch_related_objects")(rows, *lookups);
    for (py::handle row : rows) {
        py::dict own = py::reinterpret_borrow<py::dict>(row.attr("__dict__"_n));
        py::object cache = own.attr("setdefault"_n)("_prefetched_objects_cache", py::dict());
        for (size_t i = 0; i < count; ++i) {
            cache[relations[i]] = own.attr("pop"_n)(std::string("_rule_") + relations[i]);
        }
    }
}

py::list ipv6_connected_ips(const py::list& bonds) {
    py::list ipv6;
    for (py::handle bond : bonds) {
        for (py::handle ip : bond.attr("connectedip_set"_n).attr("all"_n)()) {
            if (equal(ip.attr("ip_version"_n), py::int_(6))) ipv6.append(ip);
        }
    }
    return ipv6;
}

}  // namespace

py::list policy_rule_bonds(py::handle self, const py::list& more) {
    py::object bonds_query = self.attr("current_bonds"_n).attr("select_related"_n)("space__private_wan", "bonder");
    if (py::len(more) == 0) {
        py::list bonds(bonds_query);
        load_as_lists(bonds, kRuleRelations, std::size(kRuleRelations));
        load_as_lists(ipv6_connected_ips(bonds), kIpv6ServiceSets, std::size(kIpv6ServiceSets));
        return bonds;
    }
    // Shared with the bond documents, which read these sets (the services
    // among them) as query sets.
    py::list lookups(ov::str_tuple(kRuleRelations));
    for (py::handle lookup : more) lookups.append(lookup);
    return py::list(bonds_query.attr("prefetch_related"_n)(*lookups));
}

void add_policy_rules(py::handle part, py::handle bonds) {
    py::list sorted = ov::builtins("sorted")(bonds, "key"_a = ov::name("operator", "attrgetter")("id"));

    for (py::handle bond : sorted) {
        py::object space = bond.attr("space"_n);
        if (!truthy(space.attr("private_wan"_n).attr("enabled"_n))) continue;
        std::string iif = "tun" + py::str(bond.attr("id"_n)).cast<std::string>();
        py::object table = py::int_(kPrivateWanTableBase) + space.attr("id"_n);
        auto append = [&](py::dict r) { part["ip_rules"].attr("append"_n)(r); };

        for (const char* networks : {"get_public_routed_ipv4_networks", "get_public_routed_ipv6_networks"}) {
            for (py::handle network : bond.attr(networks)()) {
                append(rule(800, py::str(network), iif, false, py::int_(kMainTable)));
            }
        }
        append(rule(900, bond.attr("tunnel_subnet"_n), iif, false, py::int_(kMainTable)));
        append(rule(900, bond.attr("tunnel_bonder_tunnel_ipv6"_n), iif, true, py::int_(kMainTable)));
        append(rule(1000, py::str("0.0.0.0/0"), iif, false, table));
        append(rule(1000, py::str("::/0"), iif, false, table));
    }
}

}  // namespace aggregator
