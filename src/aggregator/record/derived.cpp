// Values an aggregator derives from its status row, its bonds, the global
// settings and its software version. Nothing is cached: the monitor and the
// operators change what they read at any time.
#include "aggregator.hpp"

namespace aggregator {

namespace {

// The later of two channel times; a missing one gives the other, equal
// times the OpenVPN one.
py::object later_of(py::handle self, const char* openvpn_field, const char* ssl_field) {
    py::object openvpn = self.attr(openvpn_field);
    py::object ssl = self.attr(ssl_field);
    if (openvpn.is_none()) return ssl;
    if (ssl.is_none()) return openvpn;
    return ssl > openvpn ? ssl : openvpn;
}

py::object global_setting(py::handle self, const char* name) { return settings_row(self).attr(name); }

}  // namespace

py::object failover_status(py::handle self) {
    // Older nodes are watched over the OpenVPN channel only.
    if (py::bool_(self.attr("version_lt"_n)("2015.2"))) return self.attr("openvpn_failover_status"_n);
    // The status table's order is a precedence: the first code that either
    // channel holds wins; a value outside the table is ignored.
    for (py::handle row : global("FAILOVER_STATUSES")) {
        py::object code = row[py::int_(0)];
        if (code.equal(py::object(self.attr("openvpn_failover_status"_n))) ||
            code.equal(py::object(self.attr("ssl_failover_status"_n))))
            return code;
    }
    return py::none();
}

py::object last_heartbeat_success(py::handle self) {
    return later_of(self, "openvpn_last_heartbeat_success", "ssl_last_heartbeat_success");
}

py::object last_heartbeat_failure(py::handle self) {
    return later_of(self, "openvpn_last_heartbeat_failure", "ssl_last_heartbeat_failure");
}

py::object idmpq_recommended(py::handle self) {
    py::object threshold = global("Settings").attr("get"_n)().attr("idmpq_leg_threshold"_n);
    py::list legs;
    for (py::handle bond : self.attr("bond_set"_n).attr("all"_n)()) {
        for (py::handle leg : bond.attr("leg_set"_n).attr("all"_n)()) legs.append(leg);
    }
    size_t active = 0;
    py::str active_mode("active");
    for (py::handle leg : legs) {
        if (py::object(leg.attr("link_mode"_n)).equal(active_mode)) ++active;
    }
    return py::bool_(py::int_(active) <= threshold);
}

py::object private_wan_encrypt_within_routing_groups(py::handle self) {
    return global_setting(self, "private_wan_encrypt_within_routing_groups");
}

py::object private_wan_encrypt_between_routing_groups(py::handle self) {
    return global_setting(self, "private_wan_encrypt_between_routing_groups");
}

py::object should_send_privatewanrouter_updates(py::handle self) { return self.attr("version_gte"_n)("6.1"); }

}  // namespace aggregator
