// Imports, module constants and the failover status tables.
#include "aggregator.hpp"

namespace aggregator {

// Has to run before the other define steps: global() finds names such as "apps", "Q" and
// "Settings" on the module, and define_legacy reads VersionField from it. These are lookups by
// text, so a name dropped or misspelled here still compiles and only fails when it is looked up.
void bind_imports(py::module_& m) {
    ov::bind_imports(m, {
        {"copy", {"copy"}},
        {"collections", {"deque", "defaultdict"}},
        {"datetime", {}},
        {"logging", {}},
        {"netfields", {"InetAddressField"}},
        {"itertools", {}},
        {"ipaddress", {"ip_network", "ip_address", "ip_interface"}},
        {"django.apps", {"apps"}},
        {"django.conf", {"settings"}},
        {"django.utils", {"timezone"}},
        {"django.db", {"models", "connection", "connections"}},
        {"django.db.models", {"Max", "Sum", "Q", "F", "Prefetch"}},
        {"django.db.models.deletion", {"PROTECT"}},
        {"django.core.exceptions", {"ValidationError", "NON_FIELD_ERRORS"}},
        {"django.core.validators", {"MinValueValidator"}},
        {"django.db.models.signals", {"pre_save", "post_save", "post_delete"}},
        {"django.dispatch", {"receiver"}},
        {"ovconfig.signals",
         {"bond_created_configupdate", "bond_deleted_configupdate", "space_created_configupdate",
          "space_removed_configupdate", "space_updated_configupdate", "meshplan_updated_configupdate",
          "node_created_configupdate", "node_updated_configupdate", "node_deleted_configupdate",
          "connectedip_service_updated_configupdate", "connectedip_service_created_configupdate",
          "connectedip_service_deleted_configupdate", "bond_service_updated_configupdate",
          "bond_service_created_configupdate", "bond_service_deleted_configupdate"}},
        {"ovcore.models.interface", {"EthernetInterface", "SpaceVLANInterface", "VXLANInterface", "VXLANEndpoint"}},
        {"ovnode.fields", {"VersionField"}},
        {"ovnode.models.node",
         {"Node", "NodeStatus", "create_node_authorization", "node_authorization_post_save",
          "MINIMUM_DYNAMIC_ROUTING_VERSION"}},
        {"ovcore.models.routinggroup", {"RoutingGroup"}},
        {"ovcore.models.space", {"Space"}},
        // The one deliverable loaded with this module: its models are named
        // in this module's lookups and refreshed by its handlers.
        {"ovcore.models.meshplan", {"MeshPlan", "SpaceRoutingGroupVLANAssignment"}},
        {"ovnode.validators", {"routing_group_conflicts_with"}},
        {"ovcore.utils", {"round_to_mbps"}},
        {"ovqos.models", {"Profile"}},
        {"ovcore.space", {"get_root_space_id"}},
        {"ovcore.validators", {"AddressFamilyValidator"}},
        {"ovcore.models.ipallocation", {"AbstractAllocationConsumption", "IPAllocation", "RoutingGroupIPAllocation"}},
        {"ovcore.models.delegatedipallocation", {"DelegatedIPAllocation"}},
        {"ovcore.signals", {"pre_delete_allocation", "pre_delete_delegation"}},
        {"ovcore.allocation", {"validate_allocated_in_space", "validate_allocated_to_routing_group"}},
        {"ovsettings.models", {"Settings"}},
        {"ovsettings.signals", {"settings_changed"}},
        {"orvane.debpackageversion", {"version_tuple"}},
        {"dynamic_routing.bird.configuration.protocol", {"Protocol as ProtocolConfiguration"}},
        {"dynamic_routing.bird.configuration.filter", {"Filter as FilterConfiguration"}},
        {"dynamic_routing.api.types.babel", {"Babel", "BabelInterface"}},
        {"dynamic_routing.api.types.protocol", {"AggregatorProtocol"}},
        {"dynamic_routing.api.types.filter", {"AggregatorFilter", "SpaceFilter"}},
    });
}

namespace {

// Keeps the rows in the order given, which failover_status depends on: it walks FAILOVER_STATUSES
// from the top and returns the first code held by either channel. With OpenVPN "failed" and SSL
// "available" the answer is "available", the fourth row against the eighth. Moving a row therefore
// changes results, not just display.
py::tuple pairs(std::initializer_list<std::pair<const char*, const char*>> rows) {
    py::tuple t(rows.size());
    size_t i = 0;
    for (const auto& [code, label] : rows) t[i++] = py::make_tuple(code, label);
    return t;
}

}  // namespace

// The values live as module attributes, not C++ constants, and are looked up by name when used, so
// they must be set before the first call that needs them.
void define_constants(py::module_& m) {
    m.attr("RATE_EXPIRY"_n) = 30;
    // 240 * 2^24. The value is above the signed 32-bit range, hence the 64-bit literal.
    m.attr("WIREGUARD_PEER_BASE"_n) = py::int_(4026531840LL);  // 240.0.0.0
    // Serves as the listening port and as the endpoint port of each peer. Nodes still configured
    // with the old value cannot be reached by those given a new one.
    m.attr("WIREGUARD_DEFAULT_PORT"_n) = 1999;
    // WireGuard's own keyword for no mark, as with the keepalive below. Both are text, so do not
    // calculate with them.
    m.attr("WIREGUARD_DEFAULT_FWMARK"_n) = "off";
    m.attr("WIREGUARD_DEFAULT_PERSISTENT_KEEPALIVE"_n) = "off";
    // Order matters beyond the defaults: the combined status of two channels
    // is the first code of this table that either channel holds.
    m.attr("FAILOVER_STATUSES"_n) = pairs({
        {"maintenance", "Maintenance"},
        {"unmonitored", "Unmonitored"},
        {"newly-monitored", "Newly monitored"},
        {"available", "Available"},
        {"newly-available", "Newly available"},
        {"not-responding", "Not responding"},
        {"recovering", "Recovering"},
        {"failed", "Failed"},
        {"newly-failed", "Newly failed"},
    });
    // The longest code here, "maybe-failed-recovering", has 23 characters and would not fit the 20
    // allowed for a single channel's status; the legacy model gives the overall status 32.
    m.attr("OVERALL_FAILOVER_STATUSES"_n) = pairs({
        {"available", "Available"},
        {"maybe-failed", "Maybe failed"},
        {"recovering", "Recovering"},
        {"maybe-failed-recovering", "Maybe failed recovering"},
        {"suspended-failed", "Suspended failed"},
        {"failed", "failed"},
    });
    // Leaves room for exactly one id before the VXLAN ids start at 1000000. That is enough while
    // wireguard_interfaces returns at most one record; a second one numbered upwards would
    // collide.
    m.attr("PRIVATE_WAN_WIREGUARD_STARTING_ID"_n) = 999999;
    m.attr("PRIVATE_WAN_VXLAN_STARTING_ID"_n) = 1000000;
    // Lies 17000000 above the VXLAN start, so an offset added to that start must stay below this
    // number to keep the two ranges apart.
    m.attr("PRIVATE_WAN_VRF_STARTING_ID"_n) = 18000000;
    m.attr("MESH_INT_IDX"_n) = 0;
    m.attr("MESH_EXT_IDX"_n) = 1;
    // These codes must match FAILOVER_STATUSES letter for letter. A channel that is
    // "not-responding" still counts as up; "maintenance", "recovering", "failed" and
    // "newly-failed" do not.
    m.attr("UP_STATES"_n) =
        py::make_tuple("available", "newly-available", "not-responding", "unmonitored", "newly-monitored");
    m.attr("AGGREGATOR_UPDATE_NOTIFY_CHANNEL"_n) = "aggregator_updated";
}

}  // namespace aggregator
