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
// and the related sets its routed networks come from.
constexpr const char* kRuleRelations[] = {
    "route_set",
    "cpenatip_set",
    "connectedip_set__dhcpv6nontemporaryaddressservice_set",
    "connectedip_set__dhcpv6prefixdelegationservice_set",
    "connectedip_set__routeradvertisementservice_set",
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

py::object policy_rule_bonds(py::handle self, const std::vector<const char*>& more) {
    py::list lookups(ov::str_tuple(kRuleRelations));
    for (const char* lookup : more) lookups.append(lookup);
    return self.attr("current_bonds"_n)
        .attr("select_related"_n)("space__private_wan", "bonder")
        .attr("prefetch_related"_n)(*lookups);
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
