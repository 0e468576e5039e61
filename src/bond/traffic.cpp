// The bond's traffic-management settings, as speed tests ask for them.
#include "bond.hpp"

namespace bond {

namespace {

// `leg.interface.subclass.<attr>`, None when the leg has no interface. A
// missing row or attribute (no interface at all reads as None, whose
// `subclass` is missing) means "no interface"; any other failure, a
// database error above all, reaches the caller instead of hiding a leg's
// interface.
py::object interface_value(py::handle leg, const char* attr) {
    try {
        return leg.attr("interface"_n).attr("subclass"_n).attr(attr);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_AttributeError) ||
            e.matches(ov::name("django.core.exceptions", "ObjectDoesNotExist"))) {
            return py::none();
        }
        throw;
    }
}

}  // namespace

py::object get_traffic_management_config(py::handle self) {
    py::dict out;
    for (const char* key : {"batched_leg_tx", "balancing", "flowlet_delta", "reorder_max_hold",
                            "automatic_reorder_max_hold", "send_jitter_buffer", "compression"}) {
        out[key] = self.attr(key);
    }
    py::object profile = self.attr("qos_profile"_n);
    out["qos_profile"] = profile.is_none() ? py::object(py::none()) : py::object(profile.attr("name"_n));
    out["clamp_tcp"] = self.attr("clamp_tcp"_n);
    out["tunnel_authenticate"] = self.attr("tunnel_authenticate"_n);
    out["tunnel_security"] = self.attr("tunnel_security"_n);
    // The TCP proxy takes no part in a speed test, whatever the bond uses.
    out["bridge_enabled"] = py::bool_(false);
    out["bridge_concurrency"] = self.attr("bridge_concurrency"_n);
    out["bridge_congestion_control_algorithm"] = self.attr("get_bridge_congestion_control_algorithm_display"_n)();
    out["bonder_tcp_congestion_control_algorithm"] =
        self.attr("bonder"_n).attr("get_tcp_congestion_control_algorithm_display"_n)();
    out["agg_tcp_congestion_control_algorithm"] =
        self.attr("aggregator"_n).attr("get_tcp_congestion_control_algorithm_display"_n)();

    py::list up;
    for (py::handle leg : self.attr("leg_set"_n).attr("all"_n)().attr("select_subclasses"_n)()) {
        if (truthy(leg.attr("is_up"_n)())) up.append(leg);
    }
    py::list legs;
    for (py::handle leg : up) {
        py::dict record;
        record["id"] = leg.attr("id"_n);
        record["interface"] = interface_value(leg, "ifname");
        record["interface_mtu"] = interface_value(leg, "mtu");
        record["up_speed"] = leg.attr("up_speed"_n);
        record["down_speed"] = leg.attr("down_speed"_n);
        record["failover"] = leg.attr("failover"_n);
        legs.append(record);
    }
    out["legs"] = legs;
    return out;
}

}  // namespace bond
