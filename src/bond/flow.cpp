// Flow accounting of a bond: its flow-collector assignments and the agent
// (uacctd) settings derived from them.
#include "bond.hpp"

#include <string>

namespace bond {

namespace {

py::object by_id(py::object rows) {
    return ov::builtins("sorted")(rows, "key"_a = ov::name("operator", "attrgetter")("id"));
}

py::object sorted_connected_ips(py::handle self) { return by_id(self.attr("connectedip_set"_n).attr("all"_n)()); }

}  // namespace

const ov::MemberSignature update_flow_collector_assignments_sig{
    "update_flow_collector_assignments", {"self", "old", "new"}};

py::object update_flow_collector_assignments(py::handle self, py::args args, py::kwargs kwargs) {
    auto given = update_flow_collector_assignments_sig.bind(args, kwargs);
    py::set previous(given[0]);
    py::set current(given[1]);
    if (equal(previous, current)) return py::none();
    py::object assignments = global("FlowCollectorBondAssignment");
    py::object added = current.attr("__sub__"_n)(previous);
    py::object removed = previous.attr("__sub__"_n)(current);
    // All or nothing: an edit that fails half-way would leave assignments the
    // bonder was never told about.
    ov::with(ov::atomic(), [&]() -> py::object {
        for (py::handle collector : added) assignments("bond"_a = self, "flow_collector"_a = collector).attr("save"_n)();
        for (py::handle collector : removed)
            assignments.attr("objects"_n).attr("get"_n)("bond"_a = self, "flow_collector"_a = collector).attr("delete"_n)();
        return py::none();
    });
    self.attr("bonder"_n).attr("flow_collector_updated_handler"_n)();
    return py::none();
}

namespace {

// The bond's addresses a collector may take its source from, read once per
// call however many collectors ask.
struct SourceAddresses {
    py::object connected_ip, connected_ip6;
    bool read = false;

    void read_from(py::handle self) {
        if (read) return;
        connected_ip = self.attr("uacctd_connected_ip"_n);
        connected_ip6 = self.attr("uacctd_connected_ip6"_n);
        read = true;
    }
};

// Whether any of the collectors has a source address to send from.
bool any_collector_has_source(py::handle self, py::handle collectors, SourceAddresses& addresses) {
    for (py::handle collector : collectors) {
        py::object bonder = self.attr("bonder"_n);
        py::object tunnel = self.attr("tunnel_subnet"_n);
        py::object vpn_ip = bonder.attr("openvpn_ip"_n);
        py::object vpn_ip6 = bonder.attr("openvpn_ipv6"_n);
        addresses.read_from(self);
        py::object source = collector.attr("get_source_ip"_n)(tunnel, vpn_ip, vpn_ip6, addresses.connected_ip,
                                                             addresses.connected_ip6);
        if (!source.is_none()) return true;
    }
    return false;
}

}  // namespace

py::object uacctd_enabled(py::handle self) {
    SourceAddresses addresses;
    return py::bool_(any_collector_has_source(self, self.attr("flow_collectors"_n).attr("all"_n)(), addresses));
}

py::object uacctd_connected_ip(py::handle self) {
    for (py::handle ip : sorted_connected_ips(self)) {
        if (truthy(ip.attr("enabled"_n)) && equal(ip.attr("ip_version"_n), py::int_(4)))
            return py::str(ip.attr("ip"_n).attr("ip"_n));
    }
    return py::none();
}

py::object uacctd_connected_ip6(py::handle self) {
    py::object applied = self.attr("bonder"_n).attr("last_config_version"_n);
    if (!equal(applied, global("settings").attr("CURRENT_CONFIG_VERSION"_n))) return py::none();
    for (py::handle ip : sorted_connected_ips(self)) {
        if (!truthy(ip.attr("enabled"_n))) continue;
        py::object address = ip.attr("ip"_n);
        if (truthy(address) && equal(address.attr("version"_n), py::int_(6))) return py::str(address.attr("ip"_n));
    }
    return py::none();
}

py::object uacctd_configuration(py::handle self) {
    // The collectors and addresses that decide whether accounting is on are
    // the ones it is configured with: one read of each.
    py::list collectors(self.attr("flow_collectors"_n).attr("all"_n)());
    SourceAddresses addresses;
    if (!any_collector_has_source(self, collectors, addresses)) return py::str("");
    py::object bonder = self.attr("bonder"_n);
    return global("get_uacctd_config")(
        by_id(collectors), "bond_id"_a = self.attr("id"_n), "tunnel_ip"_a = self.attr("tunnel_subnet"_n),
        "connected_ip"_a = addresses.connected_ip, "connected_ip6"_a = addresses.connected_ip6,
        "vpn_ip"_a = bonder.attr("openvpn_ip"_n), "vpn_ip6"_a = bonder.attr("openvpn_ipv6"_n),
        "debug"_a = bonder.attr("debug"_n));
}

}  // namespace bond
