// The bonder's BIRD text: the common header, the private-WAN and
// tunnel-bypass blocks, the operator's filters and protocols and the
// closing include of the node's drop-in folder.
#include "bonder.hpp"
#include "bird_text.hpp"

#include <string>
#include <vector>

namespace bonder {

namespace {

// Holds a %s placeholder that bird_configuration replaces with the router id.
constexpr const char* kHeader = ov::kBirdHeader;

// Link addresses stay out of BGP; the space's tables follow.
constexpr const char* kPrivateWanPreamble = OV_BIRD_BGP_OUT_FILTER R"(
ipv4 table krt8192ipv4;
ipv6 table krt8192ipv6;
)";

// Routes flow from krt2000ipv4 through the pipe into krt5000ipv4, and from there into kernel table
// 5000. Import none on both protocols keeps that flow one-way, and the filter holds back the
// default route. krt2000ipv4 is not declared here, so this block has to follow the text that
// declares it.
constexpr const char* kTunnelBypass = R"(
ipv4 table krt5000ipv4;
protocol kernel kernel_tunnel_bypass {
    ipv4 {
        table krt5000ipv4;
        import none;
        export all;
    };
    kernel table 5000;
}
filter exclude_default {
    if net = 0.0.0.0/0 then {
        reject;
    }
    accept;
}
protocol pipe pipe_bonding_tunnel_bypass {
    table krt2000ipv4;
    peer table krt5000ipv4;
    import none;
    export filter exclude_default;
}
)";

// Feeds private-WAN routes into the same bypass table. It uses exclude_default and krt5000ipv4
// from the block above and krt8192ipv4 from the private-WAN preamble, so it can only follow both.
constexpr const char* kPrivateWanTunnelBypass = R"(
protocol pipe pipe_bonding_pwan_tunnel_bypass {
    table krt8192ipv4;
    peer table krt5000ipv4;
    import none;
    export filter exclude_default;
}
)";

constexpr const char* kInclude = ov::kBirdInclude;

// AS numbers are a base plus a row id: bond 12 gets 4210000012, aggregator 3 gets 4200000003. The
// two series stay apart while aggregator ids are below 10000000. The values exceed a signed 32-bit
// integer, hence long long.
constexpr long long kBonderAsBase = 4210000000LL;
constexpr long long kAggregatorAsBase = 4200000000LL;

const char* const kFamilies[] = {"ipv4", "ipv6"};

// Python's a + b: a missing value (None) fails with Python's own TypeError.
py::object add(py::handle a, py::handle b) {
    PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    // PyNumber_Add hands over a new reference, so it is taken over here without counting it again.
    return py::reinterpret_steal<py::object>(r);
}

py::object render_protocol(py::handle value) {
    return global("ProtocolConfiguration").attr("as_bird"_n)(value);
}

// A mapping whose keys keep the order they are given in.
py::dict mapping(std::initializer_list<std::pair<const char*, py::object>> items) {
    py::dict d;
    for (const auto& [key, value] : items) d[key] = value;
    return d;
}

// Builds the value as plain dicts, with the channel stored under the family's own name. For "ipv4"
// this gives protocol pw_ipv4 on table krt8192ipv4, a name that must match the preamble's
// declaration. Preference 1000 beats the BGP session's 500, so for the same network BIRD picks the
// kernel route over the one learned from the aggregator.
py::object kernel_protocol(const std::string& family) {
    py::dict channel = mapping({{"import", py::str("all")},
                                {"export", py::str("all")},
                                {"preference", py::int_(1000)},
                                {"table", py::str("krt8192" + family)}});
    py::dict kernel = mapping({{"learn", py::bool_(true)}, {"scan_time", py::int_(10)},
                               {"kernel_table", py::int_(8192)}});
    py::dict value = mapping({{"protocol", py::str("kernel")},
                              {"protocol_name", py::str("pw_" + family)},
                              {"enabled", py::bool_(true)},
                              {"router_id", py::none()},
                              {"debug", py::str("off")}});
    value[family.c_str()] = channel;
    value["kernel"] = kernel;
    return value;
}

// Fills a blank protocol value in memory for the session with the bond's current aggregator; no
// stored row is involved. The export filter bgp_out has to be defined earlier in the text.
py::object bgp_session(py::handle bond) {
    py::object value = global("BonderProtocol")();
    value.attr("protocol"_n) = "bgp";
    value.attr("protocol_name"_n) = "agg";
    py::dict family = mapping({{"import", py::str("all")},
                               {"export", py::str("filter")},
                               {"export_filter", py::str("bgp_out")}});
    // Both attributes are given the same dict object, so build a second one before making the
    // families differ.
    value.attr("ipv4"_n) = family;
    value.attr("ipv6"_n) = family;

    // The tunnel subnet's first address is the bonder's end, the next one
    // the aggregator's. Python arithmetic: a missing id or subnet fails here.
    py::object neighbor_ip = add(global("ip_address")(bond.attr("tunnel_subnet"_n)), py::int_(1));
    py::object local_asn = add(py::int_(kBonderAsBase), bond.attr("id"_n));
    py::object neighbor_asn = add(py::int_(kAggregatorAsBase), bond.attr("current_aggregator_id"_n));

    py::dict bgp;
    bgp["direct"] = true;
    // The ends use different ports: the bonder 179, the standard BGP port, and the aggregator
    // 1179. The aggregator's side has to mirror these ports and AS numbers for the session to come
    // up.
    bgp["local"] = mapping({{"port", py::int_(179)}, {"asn", local_asn}});
    bgp["neighbor"] = mapping({{"ip", neighbor_ip}, {"port", py::int_(1179)}, {"asn", neighbor_asn}});
    bgp["connect_delay_time"] = 2;
    bgp["connect_retry_time"] = 10;
    // After a session error BIRD waits 5 seconds before it tries again, and lengthens the wait on
    // repeated errors up to 30.
    bgp["error_wait_time"] = ov::list(5, 30);
    bgp["hold_time"] = 10;
    bgp["startup_hold_time"] = 10;
    bgp["ipv4"] = mapping({{"gateway", py::str("direct")},
                           {"import", py::str("all")},
                           {"export", py::str("filter")},
                           {"export_filter", py::str("bgp_out")},
                           {"table", py::str("krt8192ipv4")},
                           {"preference", py::int_(500)},
                           {"igp_table", py::str("krt8192ipv4")}});
    bgp["ipv6"] = mapping({{"import", py::str("all")},
                           {"export", py::str("filter")},
                           {"export_filter", py::str("bgp_out")},
                           {"preference", py::int_(500)},
                           {"table", py::str("krt8192ipv6")},
                           {"igp_table", py::str("krt8192ipv6")},
                           {"next_hop_address", py::str("fe80:1::b")},
                           {"next_hop_self", py::str("")}});
    value.attr("bgp"_n) = bgp;
    return value;
}

// Tables the text declares so far. BIRD refuses a channel whose table is
// declared nowhere before it, and an operator may point a protocol at any
// kernel table (or at the private-WAN table while the private WAN is off),
// so the missing declarations go in front of the protocol that needs them.
class Tables {
public:
    // Only records a table whose declaration is in the text by other means; it writes nothing
    // itself.
    void add(const std::string& name) { names_.push_back(name); }

    // Returns the declarations to put before the protocol, or an empty string when each table is
    // known. The first protocol on a new table "t1" for ipv4 yields "ipv4 table t1;", a second one
    // yields nothing. Tables are matched by name alone, without regard to family. The caller must
    // have set the channel of each listed family first.
    std::string declare_missing(py::handle value, const std::vector<std::string>& families) {
        std::string out;
        for (const std::string& family : families) {
            std::string name = value.attr(family.c_str())["table"].cast<std::string>();
            // The name is pasted into the BIRD text as it is, so anything that is not a plain
            // symbol is refused with a ValueError before it can break the syntax.
            if (!ov::is_bird_symbol(name)) throw py::value_error("not a BIRD table name: " + name);
            bool known = false;
            for (const std::string& n : names_) known = known || n == name;
            if (known) continue;
            add(name);
            out += family + " table " + name + ";\n";
        }
        return out;
    }

private:
    std::vector<std::string> names_;
};

}  // namespace

// Bonder 258 gets 169.254.1.2. The ids stay distinct because each is the base plus the row id, but
// an id above 65535 runs past 169.254.255.255. A bonder without an id fails in add.
py::object get_bird_router_id(py::handle self) {
    return add(global("ip_address")("169.254.0.0"), self.attr("id"_n));
}

py::object get_tunnel_bypass_bird_configuration(py::handle) { return py::str(kTunnelBypass); }

py::object get_private_wan_tunnel_bypass_bird_configuration(py::handle) {
    return py::str(kPrivateWanTunnelBypass);
}

// The preamble goes first because the session and the kernel protocols after it name its tables
// and its filter.
py::object get_private_wan_bird_configuration(py::handle self) {
    py::object bond = self.attr("bond"_n);
    py::list parts;
    parts.append(py::str(kPrivateWanPreamble));
    parts.append(render_protocol(bgp_session(bond)));
    for (const char* family : kFamilies) parts.append(render_protocol(kernel_protocol(family)));
    return py::str("").attr("join"_n)(parts);
}

// Joins the parts in an order BIRD can read from top to bottom, where tables and filters come
// before the protocols that use them. The blocks are fetched through self's Python attributes, so
// overrides of those methods are honoured.
py::object bird_configuration(py::handle self) {
    py::list parts;
    Tables tables;
    // Counted as declared from the start, so a protocol pointing at either table does not get a
    // second declaration.
    tables.add("krt2000ipv4");
    tables.add("krt2000ipv6");

    std::string router_id = py::str(self.attr("get_bird_router_id"_n)()).cast<std::string>();
    std::string header = kHeader;
    header.replace(header.find("%s"), 2, router_id);
    parts.append(py::str(header));

    py::object bond = self.attr("bond"_n);
    bool private_wan = truthy(bond.attr("private_wan_enabled"_n));
    if (private_wan) {
        parts.append(self.attr("get_private_wan_bird_configuration"_n)());
        // Keep these names in step with the preamble's tables. With the private WAN off they stay
        // unrecorded, and an operator's protocol that uses one gets it declared on the spot.
        tables.add("krt8192ipv4");
        tables.add("krt8192ipv6");
    }
    if (truthy(bond.attr("tunnel_bypass_configured"_n)())) {
        parts.append(self.attr("get_tunnel_bypass_bird_configuration"_n)());
        tables.add("krt5000ipv4");
        if (private_wan) parts.append(self.attr("get_private_wan_tunnel_bypass_bird_configuration"_n)());
    }

    py::object filter_value = global("BonderFilter");
    py::object render_filter = global("FilterConfiguration").attr("as_bird"_n);
    for (py::handle row : self.attr("bonderfilter_set"_n).attr("all"_n)()) parts.append(render_filter(filter_value(row)));

    py::object protocol_value = global("BonderProtocol");
    for (py::handle row : self.attr("bonderprotocol_set"_n).attr("all"_n)()) {
        py::object value = protocol_value(row);
        // The name is built from kind and row id, for example bgp_7, which keeps operator
        // protocols distinct from each other and from the generated agg and pw_ ones.
        value.attr("protocol_name"_n) = py::str("{}_{}").format(row.attr("protocol"_n), row.attr("id"_n));

        std::vector<std::string> families;
        py::object kind = value.attr("protocol"_n);
        if (equal(kind, py::str("static"))) {
            py::object routes = value.attr("static"_n).attr("routes"_n);
            // The first route decides the family for the whole protocol. With no routes the list
            // stays empty, so no channel is set and no table declared.
            if (!routes.is_none() && py::len(routes) > 0) {
                py::object net = global("ip_network")(routes[py::int_(0)].attr("network"_n));
                families.push_back(equal(net.attr("version"_n), py::int_(4)) ? "ipv4" : "ipv6");
            }
        } else if (equal(kind, py::str("ospf"))) {
            families.push_back(equal(value.attr("ospf"_n).attr("channel"_n), py::int_(4)) ? "ipv4" : "ipv6");
        } else {
            families = {"ipv4", "ipv6"};
        }
        for (const std::string& family : families) value.attr(family.c_str()) = ov::bird_row_channel(row, family);

        // A private-WAN protocol is still rendered when the space's private WAN is off, but as
        // disabled. Only the in-memory value changes, not the operator's stored row.
        if (truthy(value.attr("private_wan"_n)) &&
            !truthy(bond.attr("space"_n).attr("private_wan"_n).attr("enabled"_n)))
            value.attr("enabled"_n) = false;

        std::string declarations = tables.declare_missing(value, families);
        if (!declarations.empty()) parts.append(py::str(declarations));
        parts.append(render_protocol(value));
    }

    // Comes last so that the drop-in files can refer to the tables, filters and protocols defined
    // above.
    parts.append(py::str(kInclude));
    return py::str("").attr("join"_n)(parts);
}

}  // namespace bonder
