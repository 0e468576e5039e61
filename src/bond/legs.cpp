// The bond's legs by kind, its QoS charting source and whether it has routing
// objects.
#include "bond.hpp"

namespace bond {

py::object mobilebroadband_legs(py::handle self) {
    return global("MobileBroadbandLeg").attr("objects"_n).attr("filter"_n)("bond"_a = self);
}

py::object interface_legs(py::handle self) {
    return global("InterfaceLeg").attr("objects"_n).attr("filter"_n)("bond"_a = self);
}

py::object has_cell_legs(py::handle self) {
    py::object count = self.attr("mobilebroadband_legs"_n)
                           .attr("filter"_n)("link_mode__in"_a = ov::list("active", "idle"))
                           .attr("count"_n)();
    return py::bool_(!equal(count, py::int_(0)));
}

namespace {

// Whether the node behind `relation` exists and runs software that reports
// QoS charting data; a missing node is passed over.
bool reports_qos_data(py::handle self, const char* relation, const char* column) {
    if (self.attr(column).is_none()) return false;
    py::object minimum = global("settings").attr("MINIMUM_QOS_DATA_VERSION"_n);
    return truthy(self.attr(relation).attr("version_gte"_n)(minimum));
}

}  // namespace

py::object can_have_qos_charting_data(py::handle self) {
    if (reports_qos_data(self, "bonder", "bonder_id") || reports_qos_data(self, "aggregator", "aggregator_id") ||
        reports_qos_data(self, "secondary_aggregator", "secondary_aggregator_id"))
        return self.attr("qos_profile"_n);
    return py::bool_(false);
}

py::object has_routing_objects(py::handle self) {
    // All three are asked, in this order, before the answer is formed.
    bool connected = truthy(self.attr("connectedip_set"_n).attr("filter"_n)("enabled"_a = true).attr("exists"_n)());
    bool nat = truthy(self.attr("cpenatip_set"_n).attr("filter"_n)("enabled"_a = true).attr("exists"_n)());
    bool routes = truthy(self.attr("route_set"_n).attr("filter"_n)("enabled"_a = true).attr("exists"_n)());
    return py::bool_(connected || nat || routes);
}

}  // namespace bond
