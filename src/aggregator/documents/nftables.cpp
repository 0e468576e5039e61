// nftables rules for the input chain that admit what the firewall records
// admit: OSPF, Babel and BGP on their interfaces, and the Babel multicast
// of the private WAN VRF devices.
#include "aggregator.hpp"
#include "nft_text.hpp"

namespace aggregator {

namespace {

std::string set_text(const std::vector<std::string>& members, bool names) {
    std::string text = "{ ";
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) text += ", ";
        text += names ? ov::nft_name(members[i]) : members[i];
    }
    return text + " }";
}

}  // namespace

void add_nftables_rules(py::handle part, const Admissions& admitted) {
    py::object rules = part["nftable_rules"];
    py::dict working;
    working["family"] = "inet";
    working["table"] = "filter";
    working["chain"] = "input";
    auto append = [&](const std::string& rule) {
        working["rule"] = rule;
        rules.attr("append"_n)(working.attr("copy"_n)());
    };

    if (!admitted.ospf_interfaces.empty()) {
        append("ip protocol ospf iifname " + set_text(admitted.ospf_interfaces.names, true) + " accept");
    }
    if (!admitted.ospf_interfaces6.empty()) {
        append("ip6 nexthdr ospf iifname " + set_text(admitted.ospf_interfaces6.names, true) + " accept");
    }
    for (const auto& [port, set] : admitted.babel_interfaces) {
        // A port entered by an entry without names opens it on no
        // interface; an empty set would make nftables refuse every rule.
        if (set.empty()) continue;
        append("udp dport " + std::to_string(port) + " iifname " + set_text(set.names, true) + " accept");
    }
    for (const auto* family : {&admitted.bgp_ip, &admitted.bgp_ip6}) {
        const char* key = family == &admitted.bgp_ip ? "ip" : "ip6";
        for (const auto& [port, interfaces] : *family) {
            for (const auto& [interface, sources] : interfaces) {
                std::string rule = "tcp dport " + std::to_string(port) + " " + key + " saddr " +
                                   set_text(sources.names, false);
                if (interface) rule += " iifname " + ov::nft_name(*interface);
                append(rule + " accept");
            }
        }
    }
    if (!admitted.vrf_names.empty()) {
        append("iifname " + set_text(admitted.vrf_names, true) + " ip6 daddr ff02::1:6 udp dport 6696 accept");
    }
}

}  // namespace aggregator
