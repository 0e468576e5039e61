// Firewall rules that let the bonder's dynamic-routing protocols reach the
// routing daemon: structured netfilter records and nftables rule texts.
#include "bonder.hpp"
#include "nft_text.hpp"

#include <vector>

namespace bonder {

namespace {

// Turns the bonder's OSPF, BGP and Babel rows into accept rules in two forms. Netfilter records
// are appended while the rows are walked, separately for each IP version and interface. The same
// walk gathers interface names into sets, and the nftables texts are written from those sets only
// at the end, so that rows sharing a port end up in one rule. Both results go into lists that the
// caller must already have placed in the part.
constexpr long kBgpPort = 179;
constexpr long kBabelPort = 6696;

std::string where(py::handle row) { return ov::protocol_row_text(row); }

std::string checked_ifname(py::handle row, py::handle name) { return ov::checked_ifname(where(row), name); }

py::dict comment_match(py::handle row) { return ov::comment_match(where(row)); }
using ov::port_match;

// A port given in the settings, or the protocol's own one.
py::object checked_port(py::handle row, py::handle port, long fallback) {
    // None, zero and other false values count as "no port given" and yield the fallback.
    if (!truthy(port)) return py::int_(fallback);
    // Python's bool is a subclass of int, so without the second test True would pass as port 1.
    bool ok = PyLong_Check(port.ptr()) && !PyBool_Check(port.ptr());
    if (ok) {
        // An integer too large for long long sets this flag instead of raising, and is then
        // refused like any other bad port. 65535 passes; 65536 and -5 do not.
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(port.ptr(), &overflow);
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        ok = !overflow && value >= 1 && value <= 65535;
    }
    if (!ok) throw py::value_error(where(row) + ": not a port: " + py::repr(port).cast<std::string>());
    return py::reinterpret_borrow<py::object>(port);
}

// Names of one rule, each once, in the order they were met.
struct NameSet {
    std::vector<std::string> names;
    // Set when a row names no interface, which opens the port on every interface.
    bool has_none = false;

    void add(const std::string& name) {
        // Rows are walked once per IP version, so BGP and Babel names arrive at least twice; the
        // second arrival must change nothing.
        for (const auto& n : names)
            if (n == name) return;
        names.push_back(name);
    }
};

template <class Key>
struct OrderedSets {
    std::vector<std::pair<Key, NameSet>> items;

    // Returns the set for the key, adding an empty one when the key is new. The reference points
    // into the vector, so it must not be used after another call that may add an item.
    NameSet& at(const Key& key) {
        for (auto& item : items)
            if (item.first == key) return item.second;
        items.emplace_back(key, NameSet{});
        return items.back().second;
    }
};

// Names are joined with commas inside braces, in the order they were added. Callers keep empty
// sets away from here.
std::string set_text(const NameSet& set) {
    std::string text = "{ ";
    for (std::size_t i = 0; i < set.names.size(); ++i) {
        if (i) text += ", ";
        text += ov::nft_name(set.names[i]);
    }
    return text + " }";
}


// The protocol may be a number or a name: OSPF passes 89, its IP protocol number, while BGP and
// Babel pass "tcp" and "udp". An in_interface of None comes from a BGP row without an interface.
py::dict netfilter_record(int ip_version, py::object protocol, py::list matches, py::handle in_interface) {
    py::dict target;
    target["name"] = "ACCEPT";
    py::dict record;
    record["min_version"] = "6.5";
    record["version"] = ip_version;
    record["target"] = target;
    record["chain"] = "dynamic_routing";
    record["table"] = "filter";
    record["protocol"] = protocol;
    record["matches"] = matches;
    record["in_interface"] = in_interface;
    return record;
}

}  // namespace

void add_dynamic_routing_firewall_rules(py::handle self, py::handle part) {
    py::object netfilter = part["netfilter_rules"];
    py::object nftables = part["nftable_rules"];

    // OSPF needs one set per IP version because its nftables rules differ for IPv4 and IPv6. BGP
    // and Babel rules match on the port alone in the inet family, so one set serves both versions.
    NameSet ospf_interfaces, ospf_interfaces6;
    OrderedSets<long> bgp_interfaces, babel_interfaces;

    for (py::handle row : self.attr("bonderprotocol_set"_n).attr("all"_n)()) {
        py::object kind = row.attr("protocol"_n);
        bool ospf = kind.equal(py::str("ospf"));
        bool bgp = kind.equal(py::str("bgp"));
        bool babel = kind.equal(py::str("babel"));
        if (!ospf && !bgp && !babel) continue;

        for (int ip_version : {4, 6}) {
            if (ospf) {
                py::object settings = row.attr("ospf"_n);
                bool version3 = py::object(settings.attr("version"_n)).equal(py::int_(3));
                for (py::handle area : settings.attr("areas"_n)) {
                    for (py::handle entry : area.attr("interfaces"_n)) {
                        for (py::handle name : entry.attr("interfaces"_n)) {
                            std::string text = checked_ifname(row, name);
                            netfilter.attr("append"_n)(
                                netfilter_record(ip_version, py::int_(89), ov::list(comment_match(row)), name));
                            if (ip_version == 4) {
                                // The IPv4 set takes the names of any OSPF row; the IPv6 set takes
                                // only those of version 3 rows.
                                ospf_interfaces.add(text);
                            } else if (version3) {
                                ospf_interfaces6.add(text);
                            }
                        }
                    }
                }
            } else if (bgp) {
                py::object settings = row.attr("bgp"_n);
                py::object local = settings.attr("local"_n);
                py::object port = checked_port(row, local.attr("port"_n), kBgpPort);
                py::object interface = settings.attr("interface"_n);
                if (!interface.is_none()) checked_ifname(row, interface);
                netfilter.attr("append"_n)(netfilter_record(
                    ip_version, py::str("tcp"), ov::list(port_match("tcp", port), comment_match(row)), interface));
                // Rows with the same port share a set: two rows on 179 with eth0 and eth1 lead to
                // one nftables rule naming both.
                NameSet& set = bgp_interfaces.at(port.cast<long>());
                if (interface.is_none()) {
                    set.has_none = true;
                } else {
                    set.add(interface.cast<std::string>());
                }
            } else {
                py::object settings = row.attr("babel"_n);
                py::object entries = settings.attr("interfaces"_n);
                for (py::handle entry : entries) {
                    py::object port = checked_port(row, entry.attr("port"_n), kBabelPort);
                    // This creates the port's set even when the entry lists no names.
                    NameSet& set = babel_interfaces.at(port.cast<long>());
                    for (py::handle name : entry.attr("interfaces"_n)) {
                        std::string text = checked_ifname(row, name);
                        netfilter.attr("append"_n)(netfilter_record(
                            ip_version, py::str("udp"), ov::list(port_match("udp", port), comment_match(row)), name));
                        set.add(text);
                    }
                }
            }
        }
    }

    py::dict working;
    working["family"] = "inet";
    working["table"] = "filter";
    working["chain"] = "input";
    auto append_rule = [&](const std::string& rule) {
        working["rule"] = rule;
        // A copy is appended because the working dict is reused; otherwise all list entries would
        // be the same dict and show the last rule.
        nftables.attr("append"_n)(working.attr("copy"_n)());
    };

    if (!ospf_interfaces.names.empty()) {
        append_rule("ip protocol ospf iifname " + set_text(ospf_interfaces) + " accept");
    }
    if (!ospf_interfaces6.names.empty()) {
        append_rule("ip6 nexthdr ospf iifname " + set_text(ospf_interfaces6) + " accept");
    }
    for (const auto& [port, set] : babel_interfaces.items) {
        // An entry without names opens the port on no interface; an empty
        // set would make nftables refuse the whole rule set.
        if (set.names.empty()) continue;
        append_rule("udp dport " + std::to_string(port) + " iifname " + set_text(set) + " accept");
    }
    for (const auto& [port, set] : bgp_interfaces.items) {
        // One row without an interface outweighs the names from other rows: eth0 and None on port
        // 179 give "tcp dport 179 accept". Without such a row the set holds at least one name, so
        // it needs no test for emptiness.
        if (set.has_none) {
            append_rule("tcp dport " + std::to_string(port) + " accept");
        } else {
            append_rule("tcp dport " + std::to_string(port) + " iifname " + set_text(set) + " accept");
        }
    }
}

}  // namespace bonder
