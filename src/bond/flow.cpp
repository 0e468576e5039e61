// Flow accounting of a bond: its flow-collector assignments and the agent
// (uacctd) settings derived from them.
#include "bond.hpp"

#include <string>

namespace bond {

namespace {

py::object by_id(py::object rows) {
    return ov::builtins("sorted")(rows, "key"_a = ov::name("operator", "attrgetter")("id"));
}

py::object sorted_connected_ips(py::handle self) { return by_id(self.attr("connectedip_set").attr("all")()); }

}  // namespace

const ov::MemberSignature update_flow_collector_assignments_sig{
    "update_flow_collector_assignments", {"self", "old", "new"}};

py::object update_flow_collector_assignments(py::handle self, py::args args, py::kwargs kwargs) {
    auto given = update_flow_collector_assignments_sig.bind(args, kwargs);
    py::set previous(given[0]);
    py::set current(given[1]);
    if (equal(previous, current)) return py::none();
    py::object assignments = global("FlowCollectorBondAssignment");
    py::object added = current.attr("__sub__")(previous);
    py::object removed = previous.attr("__sub__")(current);
    // All or nothing: an edit that fails half-way would leave assignments the
    // bonder was never told about.
    ov::with(ov::atomic(), [&]() -> py::object {
        for (py::handle collector : added) assignments("bond"_a = self, "flow_collector"_a = collector).attr("save")();
        for (py::handle collector : removed)
            assignments.attr("objects").attr("get")("bond"_a = self, "flow_collector"_a = collector).attr("delete")();
        return py::none();
    });
    self.attr("bonder").attr("flow_collector_updated_handler")();
    return py::none();
}

py::object uacctd_enabled(py::handle self) {
    py::object collectors = self.attr("flow_collectors").attr("all")();
    for (py::handle collector : collectors) {
        py::object bonder = self.attr("bonder");
        py::object source = collector.attr("get_source_ip")(
            self.attr("tunnel_subnet"), bonder.attr("openvpn_ip"), bonder.attr("openvpn_ipv6"),
            self.attr("uacctd_connected_ip"), self.attr("uacctd_connected_ip6"));
        if (!source.is_none()) return py::bool_(true);
    }
    return py::bool_(false);
}

py::object uacctd_connected_ip(py::handle self) {
    for (py::handle ip : sorted_connected_ips(self)) {
        if (truthy(ip.attr("enabled")) && equal(ip.attr("ip_version"), py::int_(4)))
            return py::str(ip.attr("ip").attr("ip"));
    }
    return py::none();
}

py::object uacctd_connected_ip6(py::handle self) {
    py::object applied = self.attr("bonder").attr("last_config_version");
    if (!equal(applied, global("settings").attr("CURRENT_CONFIG_VERSION"))) return py::none();
    for (py::handle ip : sorted_connected_ips(self)) {
        if (!truthy(ip.attr("enabled"))) continue;
        py::object address = ip.attr("ip");
        if (truthy(address) && equal(address.attr("version"), py::int_(6))) return py::str(address.attr("ip"));
    }
    return py::none();
}

py::object uacctd_configuration(py::handle self) {
    if (!truthy(self.attr("uacctd_enabled"))) return py::str("");
    py::object bonder = self.attr("bonder");
    return global("get_uacctd_config")(
        by_id(self.attr("flow_collectors").attr("all")()), "bond_id"_a = self.attr("id"),
        "tunnel_ip"_a = self.attr("tunnel_subnet"), "connected_ip"_a = self.attr("uacctd_connected_ip"),
        "connected_ip6"_a = self.attr("uacctd_connected_ip6"), "vpn_ip"_a = bonder.attr("openvpn_ip"),
        "vpn_ip6"_a = bonder.attr("openvpn_ipv6"), "debug"_a = bonder.attr("debug"));
}

}  // namespace bond
