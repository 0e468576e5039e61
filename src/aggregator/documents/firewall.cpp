// Firewall records that let routing-protocol traffic into the aggregator:
// the protocols of its managed-mesh spaces on their VRF devices, then its
// own protocols. What they admit is kept for the nftables rules.
#include "aggregator.hpp"
#include "nft_text.hpp"

namespace aggregator {

namespace {

constexpr long kBgpPort = 179;
// Fallbacks for checked_port when the settings give no port. The Babel one is also the fixed port
// of the mesh multicast rule, whatever port a space's own Babel entries set.
constexpr long kBabelPort = 6696;

std::string text_of(py::handle v) { return py::str(v).cast<std::string>(); }
std::string repr_of(py::handle v) { return py::repr(v).cast<std::string>(); }

std::string where(py::handle row) { return ov::protocol_row_text(row); }

// The same row text heads the error messages below, so a rule's comment and a refused setting
// point to the protocol row in the same words.
py::dict comment_match(py::handle row) { return ov::comment_match(where(row)); }
using ov::port_match;

// A port given in the settings (a number, or its decimal text), or the
// protocol's own one. Returned as the value to record and as a number.
std::pair<py::object, long> checked_port(py::handle row, py::handle port, long fallback) {
    // None, 0 and an empty text all count as no port given, so a 0 yields the fallback and is not
    // refused by the range check.
    if (!truthy(port)) return {py::int_(fallback), fallback};
    long long value = -1;
    // A Python bool is also an int, so without the second test True would pass as port 1. Whatever
    // neither branch can read keeps the -1 and is refused by the range check.
    if (PyLong_Check(port.ptr()) && !PyBool_Check(port.ptr())) {
        int overflow = 0;
        value = PyLong_AsLongLongAndOverflow(port.ptr(), &overflow);
        // A result of -1 may be the number itself, an error or an overflow. Only an error leaves
        // an exception set; an overflow sets just the flag.
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) value = -1;
    } else if (py::isinstance<py::str>(port)) {
        std::string text = port.cast<std::string>();
        // Five digits at most keep stoll from overflowing, and a sign, blank or leading zero is
        // refused. "70000" passes here but fails the range check below.
        bool digits = !text.empty() && text.size() <= 5 && text[0] != '0';
        for (char c : text) digits = digits && c >= '0' && c <= '9';
        if (digits) value = std::stoll(text);
    }
    if (value < 1 || value > 65535) throw py::value_error(where(row) + ": not a port: " + repr_of(port));
    // The record keeps the value as given, text or number, while the number serves as key in the
    // admissions: "1790" and 1790 thus share one entry there.
    return {py::reinterpret_borrow<py::object>(port), static_cast<long>(value)};
}

// A BGP neighbour address or network, its IP version and its text. The
// text is written into firewall rules as it stands, so it has to be plain
// address syntax: a zone ("%eth0") may hold any character.
std::pair<std::string, int> checked_source(py::handle row, py::handle neighbor) {
    py::object ip = neighbor.attr("ip"_n);
    // The address wins over the range whenever it is not None. An empty text counts as an address
    // too, and so fails to parse instead of falling back to the range.
    bool is_address = !ip.is_none();
    py::object value = is_address ? ip : py::object(neighbor.attr("range"_n));
    const char* what = is_address ? "neighbour address" : "neighbour range";
    // The ipaddress functions also take integers and packed bytes, so parsing alone would not show
    // that the value is a text.
    if (!py::isinstance<py::str>(value)) {
        throw py::type_error(where(row) + ": the BGP " + what + " must be a text, not " + repr_of(value));
    }
    std::string text = value.cast<std::string>();
    if (text.find('%') != std::string::npos) {
        throw py::value_error(where(row) + ": the BGP " + what + " may not carry a zone: " + repr_of(value));
    }
    py::object parsed = is_address ? ov::name("ipaddress", "ip_address")(value)
                                   : ov::name("ipaddress", "ip_network")(value);
    return {text, py::object(parsed.attr("version"_n)).cast<int>()};
}

py::dict target() {
    py::dict t;
    t["name"] = "ACCEPT";
    return t;
}

// The keys every rule starts with; `version` goes in second where the
// rule kind has it there.
py::dict rule_head(std::optional<int> version) {
    py::dict r;
    r["min_version"] = "6.5";
    // A dict keeps its insertion order, and setting a key again leaves its place unchanged. The
    // OSPF rules pass no version and set it themselves, so there it stands after the protocol.
    if (version) r["version"] = *version;
    r["target"] = target();
    r["chain"] = "dynamic_routing";
    r["table"] = "filter";
    return r;
}

// The copy lets callers go on changing the rule without altering records already in the list. It
// is shallow: records made from one rule share its target and matches, so only top-level keys may
// be set between appends.
void append_copy(py::handle list, py::dict& rule) { list.attr("append"_n)(rule.attr("copy"_n)()); }

bool private_wan_enabled(py::handle space) {
    // A protocol without a space is treated like one whose private WAN is off; the None test has
    // to come first, before the attributes are read.
    return !space.is_none() && truthy(space.attr("private_wan"_n).attr("enabled"_n));
}

// --- managed-mesh spaces -------------------------------------------------

void mesh_space_rules(py::handle row, const std::string& vrf, py::handle rules,
                      Admissions& admitted) {
    py::object kind = row.attr("protocol"_n);
    if (kind.equal(py::str("ospf"))) {
        py::dict rule = rule_head(std::nullopt);
        // OSPF runs directly on IP as protocol 89, without ports, so the row comment is the only
        // match. Version 3 gives two records, IPv4 then IPv6, and puts the device in both name
        // sets.
        rule["protocol"] = 89;
        rule["in_interface"] = vrf;
        rule["version"] = 4;
        rule["matches"] = ov::list(comment_match(row));
        append_copy(rules, rule);
        admitted.ospf_interfaces.add(vrf);
        if (py::object(row.attr("ospf"_n).attr("version"_n)).equal(py::int_(3))) {
            rule["version"] = 6;
            admitted.ospf_interfaces6.add(vrf);
            append_copy(rules, rule);
        }
    } else if (kind.equal(py::str("bgp"))) {
        py::object settings = row.attr("bgp"_n);
        auto [source, version] = checked_source(row, settings.attr("neighbor"_n));
        auto port = checked_port(row, settings.attr("local"_n).attr("port"_n), kBgpPort);
        // The neighbour's own address family decides the version, so a BGP row gives one record,
        // not one per family.
        py::dict rule = rule_head(version);
        rule["protocol"] = "tcp";
        rule["src"] = source;
        rule["in_interface"] = vrf;
        rule["matches"] = ov::list(port_match("tcp", port.first), comment_match(row));
        rules.attr("append"_n)(rule);
    } else if (kind.equal(py::str("babel"))) {
        py::object entries = row.attr("babel"_n).attr("interfaces"_n);
        // With the versions in the outer loop, all IPv4 records precede the IPv6 ones: ports 6696
        // and 6697 give 4/6696, 4/6697, 6/6696, 6/6697. The entries supply only ports here, as the
        // device is the space's VRF.
        for (int version : {4, 6}) {
            for (py::handle entry : entries) {
                auto port = checked_port(row, entry.attr("port"_n), kBabelPort);
                py::dict rule = rule_head(version);
                rule["protocol"] = "udp";
                rule["in_interface"] = vrf;
                rule["matches"] = ov::list(port_match("udp", port.first), comment_match(row));
                append_copy(rules, rule);
            }
        }
    }
}

py::dict mesh_multicast_rule(const std::string& vrf) {
    py::dict rule = rule_head(6);
    // Replaces the chain set by rule_head. The destination is Babel's link-local multicast group,
    // hence IPv6 only; no protocol row stands behind this rule, so it carries no comment match.
    rule["chain"] = "privatewan_mesh";
    rule["protocol"] = "udp";
    rule["in_interface"] = vrf;
    rule["dst"] = "ff02::1:6";
    rule["matches"] = ov::list(port_match("udp", py::int_(kBabelPort)));
    return rule;
}

// --- the aggregator's own protocols --------------------------------------

void ospf_rules(py::handle row, py::handle space, py::handle rules, Admissions& admitted) {
    py::object settings = row.attr("ospf"_n);
    py::object ospf_version = settings.attr("version"_n);
    py::dict rule = rule_head(std::nullopt);
    rule["protocol"] = 89;
    rule["matches"] = ov::list(comment_match(row));
    // Inside a private WAN the VRF device stands for the whole protocol, and the interfaces listed
    // in the areas are not read.
    if (private_wan_enabled(space)) {
        std::string vrf = vrf_name(space);
        rule["in_interface"] = vrf;
        rule["version"] = 4;
        append_copy(rules, rule);
        admitted.ospf_interfaces.add(vrf);
        if (ospf_version.equal(py::int_(3))) {
            rule["version"] = 6;
            append_copy(rules, rule);
            admitted.ospf_interfaces6.add(vrf);
        }
        return;
    }
    bool v4_only = ospf_version.equal(py::int_(2));
    for (int version : {4, 6}) {
        if (version == 6 && v4_only) break;
        rule["version"] = version;
        for (py::handle area : settings.attr("areas"_n)) {
            for (py::handle entry : area.attr("interfaces"_n)) {
                for (py::handle name : entry.attr("interfaces"_n)) {
                    // The name is checked before anything is recorded for it. An interface listed
                    // in two areas gives two records per version but a single entry in the name
                    // set.
                    std::string text = ov::checked_ifname(where(row), name);
                    rule["in_interface"] = name;
                    append_copy(rules, rule);
                    (version == 4 ? admitted.ospf_interfaces : admitted.ospf_interfaces6).add(text);
                }
            }
        }
    }
}

void bgp_rule(py::handle row, py::handle space, py::handle rules, Admissions& admitted) {
    py::object settings = row.attr("bgp"_n);
    auto [source, version] = checked_source(row, settings.attr("neighbor"_n));
    auto port = checked_port(row, settings.attr("local"_n).attr("port"_n), kBgpPort);
    py::dict rule = rule_head(version);
    rule["protocol"] = "tcp";
    rule["src"] = source;
    rule["matches"] = ov::list(port_match("tcp", port.first), comment_match(row));
    // Left empty, it means any interface: the record then has no in_interface, and the source is
    // kept apart from those tied to a named device. A VRF takes precedence over the interface in
    // the settings.
    std::optional<std::string> interface;
    if (private_wan_enabled(space)) {
        interface = vrf_name(space);
        rule["in_interface"] = *interface;
    } else {
        py::object given = settings.attr("interface"_n);
        if (truthy(given)) {
            interface = ov::checked_ifname(where(row), given);
            rule["in_interface"] = given;
        }
    }
    rules.attr("append"_n)(rule);
    admitted.bgp(version, port.second, interface).add(source);
}

void babel_rules(py::handle row, py::handle space, py::handle rules, Admissions& admitted) {
    py::object entries = row.attr("babel"_n).attr("interfaces"_n);
    bool in_vrf = private_wan_enabled(space);
    for (int version : {4, 6}) {
        for (py::handle entry : entries) {
            auto port = checked_port(row, entry.attr("port"_n), kBabelPort);
            py::dict rule = rule_head(version);
            rule["protocol"] = "udp";
            rule["matches"] = ov::list(port_match("udp", port.first), comment_match(row));
            // Creates the port's set if needed, even when the entry lists no interfaces. The sets
            // do not distinguish IP versions, so the IPv6 pass adds the same names again and
            // NameSet drops them.
            NameSet& names = admitted.babel(port.second);
            if (in_vrf) {
                std::string vrf = vrf_name(space);
                rule["in_interface"] = vrf;
                append_copy(rules, rule);
                names.add(vrf);
                // One record per entry and version is enough in a VRF; the entry's own interface
                // names are passed over.
                continue;
            }
            for (py::handle name : entry.attr("interfaces"_n)) {
                std::string text = ov::checked_ifname(where(row), name);
                rule["in_interface"] = name;
                append_copy(rules, rule);
                names.add(text);
            }
        }
    }
}

}  // namespace

void NameSet::add(const std::string& name) {
    // Keeps names unique in order of first addition: eth0, eth1, eth0 leaves eth0, eth1. The BGP
    // sources are stored in this type as well.
    for (const auto& n : names)
        if (n == name) return;
    names.push_back(name);
}

// Finds the port's set or appends an empty one, keeping ports in order of first use. Callers fill
// the set through the returned reference, so use it before asking for another port, which may
// append.
NameSet& Admissions::babel(long port) {
    for (auto& item : babel_interfaces)
        if (item.first == port) return item.second;
    babel_interfaces.emplace_back(port, NameSet{});
    return babel_interfaces.back().second;
}

// Finds or creates the set in two steps, by port within the IP version and then by interface. Port
// 179 asked for without an interface and again with eth0 gives one port entry holding two sets.
NameSet& Admissions::bgp(int version, long port, const std::optional<std::string>& interface) {
    BgpPorts& family = version == 6 ? bgp_ip6 : bgp_ip;
    BgpPorts::value_type* entry = nullptr;
    for (auto& item : family)
        if (item.first == port) entry = &item;
    if (!entry) {
        family.emplace_back(port, BgpPorts::value_type::second_type{});
        // Taken only after the append, so that it points at the entry where it now lies.
        entry = &family.back();
    }
    for (auto& item : entry->second)
        if (item.first == interface) return item.second;
    entry->second.emplace_back(interface, NameSet{});
    return entry->second.back().second;
}

// Interface names come from operators' routing settings and are written
// into firewall text, so they are held to what the kernel and the node
// accept: no blank, brace, comma, quote or wildcard can reach a rule.
std::string vrf_name(py::handle space) {
    // Key "blue" gives "vrf-blue". The prefix takes four of the 15 characters Linux allows in an
    // interface name, leaving 11 for the key.
    return ov::checked_ifname("space " + repr_of(space.attr("key"_n)), py::str("vrf-" + text_of(space.attr("key"_n))));
}

void add_mesh_space_firewall_rules(py::handle self, py::handle part, Admissions& admitted) {
    // Needs the netfilter_rules list that add_interface_lists puts into the part, and has to run
    // before add_nftables_rules uses the admissions.
    py::list spaces = managed_mesh_spaces(self);
    // The protocols the BIRD text loaded with the same spaces serve again.
    BuildReads* reads = BuildReads::of(self);
    // Keyed by id, because the managed-mesh spaces may be other objects for the same rows.
    py::dict loaded;
    if (reads && reads->active_spaces) {
        for (py::handle space : reads->active_spaces) loaded[space.attr("id"_n)] = space.attr("filtered_protocols"_n);
    }
    py::list missing;
    for (py::handle space : spaces) {
        py::object id = space.attr("id"_n);
        if (loaded.contains(id))
            space.attr("filtered_protocols"_n) = loaded[id];
        else
            missing.append(space);
    }
    // Loads the protocols of all remaining spaces together, under the same attribute as the reused
    // ones, so the loop below need not tell them apart.
    if (py::len(missing) > 0)
        ov::models("prefetch_related_objects")(
            missing, ov::models("Prefetch")("spaceprotocol_set", "queryset"_a = routing_group_space_protocols(self),
                                            "to_attr"_a = "filtered_protocols"));

    py::object rules = part["netfilter_rules"];
    for (py::handle space : spaces) {
        std::string vrf = vrf_name(space);
        for (py::handle row : space.attr("filtered_protocols"_n)) {
            // Skipped before any setting is checked, so a bad port or address in a disabled
            // protocol does not stop the build.
            if (!truthy(row.attr("enabled"_n))) continue;
            mesh_space_rules(row, vrf, rules, admitted);
        }
        // Added once per space after its protocols' rules, even when none of them is enabled.
        rules.attr("append"_n)(mesh_multicast_rule(vrf));
    }
}

void add_protocol_firewall_rules(py::handle self, py::handle part, Admissions& admitted) {
    py::object rules = part["netfilter_rules"];
    for (py::handle row : own_protocols(self)) {
        if (!truthy(row.attr("properly_enabled"_n))) continue;
        py::object kind = row.attr("protocol"_n);
        // May be None, which the rule functions treat as outside any VRF. Kinds other than the
        // three below add no rule.
        py::object space = row.attr("space"_n);
        if (kind.equal(py::str("ospf"))) {
            ospf_rules(row, space, rules, admitted);
        } else if (kind.equal(py::str("bgp"))) {
            bgp_rule(row, space, rules, admitted);
        } else if (kind.equal(py::str("babel"))) {
            babel_rules(row, space, rules, admitted);
        }
    }
}

}  // namespace aggregator
