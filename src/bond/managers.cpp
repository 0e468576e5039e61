// PrivateWANReferencesManager: bonds loaded with everything their private
// WAN configuration needs, so building it costs no query per bond.
#include "bond.hpp"

namespace bond {

namespace {

// Builds a Django manager class at module load whose query sets fetch related rows in bulk. The
// query set comes from the parent manager and gains two kinds of loading: separate queries for the
// sets, and joins for the single-valued relations. The class is created from a namespace dict,
// published on the module and kept in a shared reference that the query method reads back.
py::object privatewan_get_queryset(py::handle self) {
    // Through the parent, so a related manager built on this class keeps its
    // relation filter.
    py::object qs = ov::super_attr(privatewan_manager_cls, self, "get_queryset")();
    // Each path is followed with one query per step for all bonds together, once the query set is
    // evaluated. A relation left out still works, but then costs a query for each row that reads
    // it.
    qs = qs.attr("prefetch_related"_n)(
        "flow_collectors",
        "leg_set__interfaceleg__addressing__autoipv6addressing",
        "leg_set__interfaceleg__addressing__dhcpaddressing",
        "leg_set__interfaceleg__addressing__staticaddressing",
        "leg_set__interfaceleg__addressing__pppoeaddressing",
        "leg_set__mobilebroadbandleg",
        "dnscacheservice_set",
        "route_set__outboundgateway",
        "route_set__outboundgateway6",
        "cpenatip_set__connectedip",
        "connectedip_set__cpenatip_set",
        "connectedip_set__outboundgateway",
        "connectedip_set__outboundgateway6",
        "connectedip_set__dnsmasq",
        "dnscacheservice_set__connectedips",
        "connectedip_set__dhcpv6nontemporaryaddressservice_set",
        "connectedip_set__dhcpv6prefixdelegationservice_set",
        "connectedip_set__routeradvertisementservice_set",
        "legacymobilebroadbandleg_set",
        "dhcpleg_set",
        "pppoeleg_set",
        "staticleg_set");
    // These are foreign keys, so they arrive in the bond's own query as joins; space__private_wan
    // brings the space along too.
    return qs.attr("select_related"_n)("space__private_wan", "bonder", "current_aggregator");
}

}  // namespace

void define_privatewan_manager(py::module_& m) {
    py::dict ns;
    ns["__doc__"] =
        "\n    This manager prefetches a bunch of models needed to build a private WAN configuration.\n    ";
    ns["get_queryset"] = ov::method<&privatewan_get_queryset>(
        m, "get_queryset", "(self, /)",
        "Return the bonds with their space's private WAN, bonder and current aggregator joined and every row "
        "their private WAN configuration reads prefetched.");
    py::object cls = ov::make_class(m, "PrivateWANReferencesManager",
                                    py::make_tuple(ov::models("Manager")), ns);
    m.attr("PrivateWANReferencesManager"_n) = cls;
    // The query method passes this reference to super_attr, so it has to be set before the manager
    // is first used.
    privatewan_manager_cls.set(cls);
}

}  // namespace bond
