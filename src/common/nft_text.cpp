#include "nft_text.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace ov {

namespace {

// The words nftables reads as its own in a rule's interface match (in a set
// or alone) rather than as a name: keywords, protocol and header names, and
// the words its scanner reads as operators (`and`, `lt`, `lshift`, ...).
// Other words it knows (such as `ip`, `vlan` or `mtu`) are read as a name
// there and stay bare. Sorted, for the binary search.
constexpr std::string_view kOwnWords[] = {
    "accept", "add", "ah", "all", "and", "auto-merge", "bridge", "cgroup", "chain", "comment",
    "comp", "constant", "continue", "counter", "cpu", "create", "ct", "day", "dccp", "define",
    "delete", "describe", "device", "devices", "drop", "dst", "dup", "dynamic", "element",
    "elements", "eq", "esp", "exists", "expires", "export", "exthdr", "fib", "flags", "flow",
    "flowtable", "flush", "frag", "fwd", "gc-interval", "ge", "get", "goto", "gt", "handle", "hbh",
    "hook", "hour", "ibriport", "ibrname", "icmp", "icmpv6", "igmp", "iif", "iifgroup", "iifname",
    "iiftype", "import", "include", "index", "inet", "insert", "interval", "ipsec", "jhash", "jump",
    "le", "limit", "list", "log", "lshift", "lt", "map", "mark", "masquerade", "meta", "meter",
    "mh", "missing", "monitor", "ne", "netdev", "nftrace", "not", "notrack", "numgen", "obriport",
    "obrname", "offload", "oif", "oifgroup", "oifname", "oiftype", "or", "osf", "pkttype", "policy",
    "position", "priority", "queue", "quota", "random", "redefine", "redirect", "reject", "rename",
    "replace", "return", "rshift", "rt", "rt0", "rt2", "rtclassid", "rule", "ruleset", "sctp",
    "secmark", "set", "size", "skgid", "skuid", "socket", "srh", "symhash", "synproxy", "table",
    "tcp", "th", "time", "timeout", "tproxy", "type", "typeof", "udp", "udplite", "undefine",
    "update", "vmap", "xor", "xt",
};

bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// A word of nftables' scanner: a letter or underscore, then letters, digits
// and `-_./`. (A leading dot is left to quotes: "." alone is no name to it.)
bool scanner_word(std::string_view name) {
    if (name.empty() || !(letter(name[0]) || name[0] == '_')) return false;
    return std::all_of(name.begin() + 1, name.end(), [](char c) {
        return letter(c) || digit(c) || c == '-' || c == '_' || c == '.' || c == '/';
    });
}

bool own_word(std::string_view name) {
    return std::binary_search(std::begin(kOwnWords), std::end(kOwnWords), name);
}

}  // namespace

std::string nft_name(const std::string& name) {
    if (scanner_word(name) && !own_word(name)) return name;
    return "\"" + name + "\"";
}

std::string protocol_row_text(py::handle row) {
    return str(row.attr("protocol")) + " protocol " + str(row.attr("id"));
}

std::string checked_ifname(const std::string& where, py::handle name) {
    constexpr std::size_t kIfnameMax = 15;
    auto allowed = [](char c, bool first) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') return true;
        return !first && (c == '.' || c == '-');
    };
    if (!py::isinstance<py::str>(name))
        throw py::type_error(where + ": interface names must be texts, not " + str(py::repr(name)));
    std::string text = name.cast<std::string>();
    // "." and ".." never pass: a name starts with a letter, digit or "_".
    bool ok = !text.empty() && text.size() <= kIfnameMax;
    for (std::size_t i = 0; ok && i < text.size(); ++i) ok = allowed(text[i], i == 0);
    if (!ok) throw py::value_error(where + ": not an interface name: " + str(py::repr(name)));
    return text;
}

py::dict comment_match(const std::string& comment) {
    py::dict match;
    match["name"] = "comment";
    match["comment"] = comment;
    return match;
}

py::dict port_match(const char* protocol, py::handle port) {
    py::dict match;
    match["name"] = protocol;
    match["dport"] = port;
    return match;
}

}  // namespace ov
