// PrivateWANReferencesManager: aggregators with everything their private WAN
// configuration reads, loaded one query per relation level for all of them.
#include "aggregator.hpp"

namespace aggregator {

namespace {

constexpr const char* kPrefetches[] = {
    "aggregatorfilter_set",
    "aggregatorprotocol_set__space__private_wan",
    "routing_group__privatewanrouters",
    "interfaces__space",
    "interfaces__ethernetinterface",
    "interfaces__vxlaninterface",
    "interfaces__vlaninterface",
    "interfaces__bridgeinterface",
    "interfaces__spacevlaninterface",
    "spacevlaninterface_set__space",
    "space__private_wan",
    "current_bonds__connectedip_set__interface__ethernetinterface",
    "current_bonds__connectedip_set__interface__vlaninterface__ethernetinterface",
    "current_bonds__connectedip_set__dhcpv6nontemporaryaddressservice_set",
    "current_bonds__connectedip_set__dhcpv6prefixdelegationservice_set",
    "current_bonds__connectedip_set__routeradvertisementservice_set",
    "current_bonds__connectedip_set__outboundgateway__routinggroupoutboundgatewayassignment_set",
    "current_bonds__connectedip_set__outboundgateway6__routinggroupoutboundgatewayassignment_set",
    "current_bonds__connectedip_set__cpenatip_set",
    "current_bonds__cpenatip_set__connectedip",
    "current_bonds__route_set__outboundgateway__routinggroupoutboundgatewayassignment_set",
    "current_bonds__route_set__outboundgateway6__routinggroupoutboundgatewayassignment_set",
    "current_bonds__space__private_wan",
    "current_bonds__flow_collectors",
    "current_bonds__leg_set__interfaceleg",
    "current_bonds__leg_set__mobilebroadbandleg",
};

py::object get_queryset(py::handle self) {
    py::tuple lookups = ov::str_tuple(kPrefetches);
    py::object qs = ov::super_attr(manager_cls, self, "get_queryset")();
    return qs.attr("prefetch_related"_n)(*lookups);
}

}  // namespace

void define_manager(py::module_& m) {
    py::dict ns;
    ns["__doc__"] = "\n    This manager prefetches a bunch of models needed to build a private WAN configuration.\n    ";
    ns["get_queryset"] = ov::method<&get_queryset>(
        m, "get_queryset", "(self, /)",
        "Return the aggregators with every related row their private WAN configuration reads prefetched.");
    // Its aggregators come with every bond's related rows: tens of
    // thousands of instances for a large aggregator.
    ns["_queryset_class"] = ov::queryset_prefetching_without_collector(m, "PrivateWANReferencesQuerySet");
    py::object cls = ov::make_class(m, "PrivateWANReferencesManager", py::make_tuple(ov::models("Manager")), ns);
    // Migrations and Manager.deconstruct() find a manager by module and name.
    m.attr("PrivateWANReferencesManager"_n) = cls;
    manager_cls.set(cls);
}

}  // namespace aggregator
