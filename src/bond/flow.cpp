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

py::object uacctd_enabled(py::handle self) {
    py::object collectors = self.attr("flow_collectors"_n).attr("all"_n)();
    for (py::handle collector : collectors) {
        py::object bonder = self.attr("bonder"_n);
        py::object source = collector.attr("get_source_ip"_n)(
            self.attr("tunnel_subnet"_n), bonder.attr("openvpn_ip"_n), bonder.attr("openvpn_ipv6"_n),
            self.attr("uacctd_connected_ip"_n), self.attr("uacctd_connected_ip6"_n));
        if (!source.is_none()) return py::bool_(true);
    }
    return py::bool_(false);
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
    if (!truthy(self.attr("uacctd_enabled"_n))) return py::str("");
    py::object bonder = self.attr("bonder"_n);
    return global("get_uacctd_config")(
        by_id(self.attr("flow_collectors"_n).attr("all"_n)()), "bond_id"_a = self.attr("id"_n),
        "tunnel_ip"_a = self.attr("tunnel_subnet"_n), "connected_ip"_a = self.attr("uacctd_connected_ip"_n),
        "connected_ip6"_a = self.attr("uacctd_connected_ip6"_n), "vpn_ip"_a = bonder.attr("openvpn_ip"_n),
        "vpn_ip6"_a = bonder.attr("openvpn_ipv6"_n), "debug"_a = bonder.attr("debug"_n));
}

}  // namespace bond
