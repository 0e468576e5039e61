// Aggregator: the server-side node on which bond tunnels end. Its fields,
// managers, options, change-tracking lists and the members that exist so far.
#include "aggregator.hpp"
#include "field_checks.hpp"

namespace aggregator {

namespace {

// Names answered from the status row. The node base has no attribute of any
// of them, so every read of one on an aggregator reaches the forwarding.
const std::initializer_list<const char*> kStatusNames = {
    "aggfail_failure_count", "aggfail_recovery_count", "config_service_started", "cpu",
    "current_conntrack_entries", "distro", "dsa_fingerprint", "ecdsa_fingerprint", "fs_readonly",
    "fs_readonly_updated", "kernel", "last_boot", "last_config_download", "last_config_update_completed_at",
    "last_config_version", "last_failed_time", "max_conntrack_entries", "memory", "node_service_started",
    "openvpn_before_maintenance_state", "openvpn_check_failures", "openvpn_check_successes",
    "openvpn_client_addr", "openvpn_client_connected", "openvpn_client_disconnected", "openvpn_connected",
    "openvpn_failover_status", "openvpn_heartbeat_failures", "openvpn_heartbeat_recovery_count",
    "openvpn_heartbeat_recovery_multiplier", "openvpn_last_heartbeat_failure",
    "openvpn_last_heartbeat_success", "overall_failover_status", "rsa_fingerprint", "salt_connected",
    "salt_connected_time", "salt_fingerprint", "ssl_before_maintenance_state", "ssl_check_failures",
    "ssl_check_successes", "ssl_failover_status", "ssl_heartbeat_failures", "ssl_heartbeat_recovery_count",
    "ssl_heartbeat_recovery_multiplier", "ssl_last_heartbeat_failure", "ssl_last_heartbeat_success",
    "subprocess_service_started", "system", "version",
};

// The text is made from two live attribute reads, so it follows unsaved changes: an aggregator
// "agg1" in the space "acme" gives "acme-agg1", and after setting its name to "agg2" in memory it
// gives "acme-agg2" before any save. It is a label and not a key, because a hyphen may stand in
// either part: the space "a-b" with the name "c" and the space "a" with the name "b-c" both give
// "a-b-c".
py::object aggregator_str(py::handle self) {
    // Reading space follows the foreign key. If the related row is not loaded yet, Django fetches
    // it with a query and keeps it on the instance, so printing a long list of aggregators costs
    // one query each unless space was joined or prefetched. A new aggregator takes its space id
    // from get_root_space_id, the field's default, so there is a space to name before one is
    // chosen. A failed read raises here and no partial text is returned.
    py::object space = self.attr("space"_n).attr("name"_n);
    // The class below declares no name field of its own, though its ordering sorts by one, so the
    // value comes from a base class. It is not among kStatusNames either, so this read does not
    // depend on the status row.
    py::object name = self.attr("name"_n);
    // The values are matched to the keyword names by position: space is first in both lists and
    // name is second. Changing the order in one list alone would swap the two halves, giving
    // "agg1-acme" for "acme-agg1", with no error. The empty braces stand for no positional
    // arguments, since the template has named places only. Python's format does not read inserted
    // values as templates again, so braces inside a name come out as they are.
    return ov::call_method("{space}-{name}"_n, "format"_n, {}, ov::keywords<"space", "name">(), {space, name});
}

// Returns the very object it was asked on, without a query or a copy, so relations already loaded
// and changes not yet saved are seen through the result too. The handle does not own a reference,
// and borrowing adds the one the returned object gives up later. Using reinterpret_steal here
// would release a reference this function was not given, and the aggregator could be freed while
// still in use.
py::object subclass(py::handle self) { return py::reinterpret_borrow<py::object>(self); }

}  // namespace

// One builder chain collects the class and create() at its end makes it, so whatever the chain
// reads must exist by then: status_cls for the one-to-one field, manager_cls for
// privatewan_prefetch, and on the module the two base classes, both validators, PROTECT,
// get_root_space_id and the failover defaults. define_manager sets manager_cls and therefore has
// to run first. The space and routing group models are given as labels, which Django resolves once
// those models are registered, so they need not be defined yet. An exception in the chain leaves
// the shared refs at the end unset.
void define_aggregator(py::module_& m) {
    using ov::Field;
    // Shared by ip and ipv6 so that both columns treat addresses alike. With the prefix length
    // left out, a value reads back as a bare address and not as an interface with a "/32" or "/24"
    // behind it, and code that wants a prefix has to add one. It matters for the unique
    // constraints too: PostgreSQL counts the same address with "/24" and with "/32" as two
    // different inet values, so with prefixes kept two aggregators could hold one address.
    auto plain_address = "store_prefix_length"_a = false;
    // The column type takes addresses of both families, so this validator is what keeps IPv6 out
    // of ip (called with 4) and IPv4 out of ipv6 (called with 6). Django runs field validators
    // when a model is validated, and its own save() does not run them. They are skipped for empty
    // values, so an aggregator without IPv6 passes. Such a row must hold NULL and not some
    // placeholder address: a unique column admits many NULLs but one placeholder just once. The
    // lambda captures m by reference and is used within this function alone.
    auto family = [&](int version) { return ov::list(m.attr("AddressFamilyValidator"_n)(version)); };
    // Used for the check interval and the receive timeout, both in seconds. The bound is
    // inclusive: 1.0 passes and 0.5 is refused. Each call makes a new list, so the two fields do
    // not share one that a later change to either would alter for both. The three failover counts
    // do not use it; their PositiveSmallIntegerField type by itself admits zero and up. Nothing
    // here compares the fields with each other, so a rule that spans two of them belongs in the
    // model's clean and not in a field validator.
    auto at_least_one = [&] { return ov::list(m.attr("MinValueValidator"_n)(1.0)); };
    // The objects manager must stay ahead of privatewan_prefetch. Django takes the manager created
    // first as the model's default, and C++17 evaluates the arguments of a call chain link by link
    // from its start. Swapped, code that asks for the default manager would get the one that loads
    // all the private WAN relations with every fetch. The __getattr__ entry is a fallback: Python
    // calls it after the normal lookup fails, so a field, property or method declared in this
    // chain hides a status name spelled the same, and that name would no longer be read from the
    // status row.
    py::object cls =
        ov::ClassDecl(m, "Aggregator", {m.attr("AbstractAllocationConsumption"_n), m.attr("Node"_n)})
            .set("NODE_TYPE", py::str("aggregator"))
            .field("aggregator_status",
                   Field("OneToOneField", status_cls.get(), "null"_a = false, "blank"_a = true,
                         "on_delete"_a = ov::models("CASCADE")))
            .field("ip", Field("netfields:InetAddressField", plain_address, "validators"_a = family(4),
                               "verbose_name"_a = "IP", "unique"_a = true,
                               "help_text"_a = "The IP address that bonders, private WAN routers, and the "
                                               "management server connect to. Requires manual configuration "
                                               "on the aggregator. Changes require a reboot."))
            .field("ipv6", Field("netfields:InetAddressField", plain_address, "validators"_a = family(6),
                                 "verbose_name"_a = "IPv6", "unique"_a = true, "default"_a = py::none(),
                                 "null"_a = true, "blank"_a = true,
                                 "help_text"_a = "The IPv6 address that bonders, private WAN routers, and the "
                                                 "management server connect to. Requires manual configuration "
                                                 "on the aggregator. Changes require a reboot."))
            .field("monitor_aggfail", Field("BooleanField", "default"_a = true))
            .field("space", Field("ForeignKey", "ovcore.Space", "related_name"_a = "aggregators",
                                  "default"_a = m.attr("get_root_space_id"_n), "on_delete"_a = m.attr("PROTECT"_n)))
            .field("routing_group", Field("ForeignKey", "ovcore.RoutingGroup", "related_name"_a = "aggregators",
                                          "on_delete"_a = ov::models("CASCADE")))
            .field("failover_check_interval",
                   Field("FloatField", "default"_a = m.attr("default_failover_check_interval"_n),
                         "validators"_a = at_least_one(), "verbose_name"_a = "Interval",
                         "help_text"_a = "How often to send checks to each aggregator, in seconds."))
            .field("failover_check_recv_timeout",
                   Field("FloatField", "default"_a = m.attr("default_failover_check_recv_timeout"_n),
                         "validators"_a = at_least_one(), "verbose_name"_a = "Receive timeout",
                         "help_text"_a = "How long to wait for a response to a check, in seconds."))
            .field("failover_check_fail_threshold",
                   Field("PositiveSmallIntegerField", "default"_a = m.attr("default_failover_check_fail_threshold"_n),
                         "verbose_name"_a = "Failure threshold",
                         "help_text"_a = "Number of sequential checks to fail for an aggregator to be "
                                         "considered failed."))
            .field("failover_check_recovery_checks",
                   Field("PositiveSmallIntegerField", "default"_a = m.attr("default_failover_check_recovery_checks"_n),
                         "verbose_name"_a = "Recovery checks",
                         "help_text"_a = "Initial number of successful sequential checks before an aggregator "
                                         "is considered up again."))
            .field("failover_check_max_flap_checks",
                   Field("PositiveSmallIntegerField", "default"_a = m.attr("default_failover_check_max_flap_checks"_n),
                         "verbose_name"_a = "Max flap checks",
                         "help_text"_a = "Upper bound on number of successful sequential checks before an "
                                         "aggregator is considered up again."))
            .field("proxy_arp", Field("BooleanField", "default"_a = false))
            .field("objects", ov::call(ov::models("Manager")))
            .field("privatewan_prefetch", ov::call(manager_cls.get()))
            .meta("app_label"_a = "ovnode", "ordering"_a = ov::list("space__lft", "name"),
                  "permissions"_a = py::make_tuple(
                      py::make_tuple("view_aggregatorauthorization", "Can view aggregator authorization details."),
                      py::make_tuple("change_aggregatorauthorization",
                                     "Can change aggregator authorization details.")))
            .set("config_update_fields",
                 ov::list("ip", "hostname", "proxy_arp", "private_wan_encrypt_within_routing_groups",
                          "private_wan_encrypt_between_routing_groups", "routing_group", "space"))
            .set("config_update_fields_v2", ov::list("ipv6", "bird_configuration"))
            .method<&aggregator_str>(
                "__str__", "(self, /)",
                "Return \"{space}-{name}\": the name of the aggregator's space and the aggregator's name.")
            .property<&subclass>("subclass", "The aggregator itself.")
            .set("__getattr__", ov::forwarding_getattr(m, "status_subclass", kStatusNames))
            .property<&bond_route_models>("_bond_route_models")
            .property<&active_qos_profiles>(
                "active_qos_profiles",
                "A query of the distinct QoS profiles of the bonds whose primary or secondary aggregator this is.")
            .property<&active_qos_profile_ids>("active_qos_profile_ids", "The set of ids of active_qos_profiles.")
            .property<&active_spaces>("active_spaces",
                                      "A query of the distinct private-WAN spaces with a bond, an interface or a "
                                      "routing protocol of this aggregator.")
            .method<&get_space_vlan_interface_spaces>(
                "get_space_vlan_interface_spaces", "(self, /)",
                "Return a query of the enabled managed-mesh spaces this aggregator is tied to by a bond, interface, "
                "protocol or gateway.")
            .method<&get_space_managed_mesh_aggregator_groups>("get_space_managed_mesh_aggregator_groups", "(self, /)",
                                                               "Get a list of spaces along with all the aggregator IDs "
                                                               "participating in the space, grouped by routing group.")
            .property<&active_space_ids>("active_space_ids", "The set of ids of active_spaces.")
            .property<&has_interfaces>("has_interfaces", "Whether the aggregator has an interface.")
            .property<&has_protocols>("has_protocols", "Whether the aggregator has a routing protocol.")
            .property<&has_private_wan_v3_spaces>(
                "has_private_wan_v3_spaces",
                "Whether a bond with this primary aggregator is in an enabled private-WAN space not in "
                "with_pwan_routers mode.")
            .property<&has_secondary_private_wan_v3_spaces>("has_secondary_private_wan_v3_spaces",
                                                            "Whether a bond with this secondary aggregator is in an "
                                                            "enabled private-WAN space not in with_pwan_routers "
                                                            "mode.")
            .property<&minimum_kernel_version>(
                "minimum_kernel_version",
                "The lowest kernel version the node software needs: \"5.5\" from 6.6 on, else \"5.4\".")
            .property<&bonding_kernel_version_mismatch>(
                "bonding_kernel_version_mismatch",
                "Whether a Debian node with dynamic routing runs a kernel older than minimum_kernel_version.")
            .property<&is_missing_space_ipv4_address>(
                "is_missing_space_ipv4_address",
                "Whether a space VLAN interface of the aggregator lacks an IPv4 address although its assignment has a "
                "pool.")
            .property<&is_missing_space_ipv6_address>(
                "is_missing_space_ipv6_address",
                "Whether a space VLAN interface of the aggregator lacks an IPv6 address although its assignment has a "
                "pool.")
            .method<&get_wireguard_ip_interface>(
                "get_wireguard_ip_interface", "(self, /)",
                "Return the aggregator's WireGuard mesh link address with prefix length 4, as an IPv4 interface.")
            .method<&ov::clean_fields>("clean_fields", nullptr, ov::clean_fields_doc)
            .method<&aggregator_clean>("clean", "(self, /)",
                                       "Validate the aggregator: timings, space, bonds, routing group and name, "
                                       "routers, route conflicts and allocation.")
            .method<&should_send_privatewanrouter_updates>(
                "should_send_privatewanrouter_updates", "(self, /)",
                "Return whether the aggregator's software is 6.1 or later, so it hears of private WAN routers.")
            .method<&aggregator_clean_allocation>("clean_allocation", "(self, /)",
                                                  "Assign the allocation of the aggregator's space that holds its "
                                                  "address, when it belongs to the routing group.")
            .method<&aggregator_save>("save", "(self, /, *args, **kwargs)",
                                      "Store the aggregator; a new routing group runs the routing-group handlers, "
                                      "a new WireGuard key updates every aggregator.")
            .method<&aggregator_delete>("delete", "(self, /, *args, **kwargs)",
                                        "Delete the aggregator and what hangs on it, all or nothing.")
            .property<&private_wan_encrypt_within_routing_groups>(
                "private_wan_encrypt_within_routing_groups",
                "The global setting private_wan_encrypt_within_routing_groups.")
            .property<&private_wan_encrypt_between_routing_groups>(
                "private_wan_encrypt_between_routing_groups",
                "The global setting private_wan_encrypt_between_routing_groups.")
            .property<&idmpq_recommended>(
                "idmpq_recommended",
                "Whether the bonds with this primary aggregator have no more active legs in all than the global "
                "idmpq_leg_threshold.")
            .property<&failover_status>("failover_status",
                                        "The failover status code: the OpenVPN channel's before 2015.2, else the "
                                        "first of FAILOVER_STATUSES either channel holds.")
            .property<&last_heartbeat_success>("last_heartbeat_success",
                                               "The later of the two channels' last successful heartbeat times.")
            .property<&last_heartbeat_failure>("last_heartbeat_failure",
                                               "The later of the two channels' last failed heartbeat times.")
            .method<&get_bird_router_id>("get_bird_router_id", "(self, /)",
                                         "Return the aggregator's IPv4 address, its BIRD router id.")
            .method<&get_bond_bird_configuration>("get_bond_bird_configuration", nullptr,
                                                  "Return the BIRD BGP protocols of the bonds of space that run here "
                                                  "(ids in current_bonds), as one text.")
            .method<&get_pwr_private_wan_bird_configuration>(
                "get_pwr_private_wan_bird_configuration", nullptr,
                "Return the BIRD BGP protocols of private WAN router pwr in the chosen spaces, as one text.")
            .method<&get_private_wan_bird_configuration>(
                "get_private_wan_bird_configuration", "(self, /)",
                "Return an iterator over the private-WAN chunks of the BIRD text, worked out as read.")
            .method<&get_managed_mesh_bird_configurations>(
                "get_managed_mesh_bird_configurations", "(self, /)",
                "Return an iterator over the managed-mesh Babel chunks of the BIRD text, worked out as read.")
            .property<&bird_configuration>("bird_configuration", "The aggregator's complete BIRD configuration text.")
            .property<&wireguard_interfaces>("wireguard_interfaces",
                                             "The aggregator's WireGuard interface records: at most one \"wg-mesh\" "
                                             "with a peer per other mesh aggregator.")
            .method<&has_failed>(
                "has_failed", "(self, /)",
                "Return whether the failover status is not up and the overall status is failed or suspended-failed.")
            .method<&recovering>("recovering", "(self, /)", "Return whether the failover status is \"recovering\".")
            .method<&newly_monitored>("newly_monitored", "(self, /)",
                                      "Return whether the failover status is \"newly-monitored\".")
            .method<&should_failover>("should_failover", "(self, /)",
                                      "Return whether the aggregator is down and not recovering, so its bonds should "
                                      "move to their secondaries.")
            .method<&should_recover>("should_recover", "(self, /)",
                                     "Return whether the aggregator is up or recovering, so its bonds may move back.")
            .method<&get_bond>("get_bond", "(self, /, bond_id)",
                               "Return the bond bond_id whose primary or secondary aggregator this is; the bond's "
                               "DoesNotExist otherwise.")
            .method<&primary_and_secondary_bonds>(
                "primary_and_secondary_bonds", "(self, /)",
                "Return a query of the bonds whose primary or secondary aggregator this is.")
            .method<&get_type_str>("get_type_str", "(self, /)", "Return \"aggregator\".")
            .property<&hostname>("hostname", "The host name made of \"{space key}-{name}\".")
            .method<&allowed_cert_types>("allowed_cert_types", "(self, /)", "Return [\"client\", \"server\"].")
            .method<&get_absolute_url>("get_absolute_url", "(self, /)",
                                       "Return the path of the aggregator's details page (route aggregator-details).")
            .method<&get_edit_url>("get_edit_url", "(self, /)",
                                   "Return the path of the aggregator's edit page (route aggregator-edit).")
            .method<&get_field_plural_name>(
                "get_field_plural_name", "(self, /, field)",
                "Return the change-tracking name of field: current_bonds for the current bonds, else the node base's.")
            .method<&get_config_dict_v1>("get_config_dict_v1", nullptr,
                                         "Return the aggregator's v1 configuration document.")
            .method<&get_managed_mesh_spaces>(
                "get_managed_mesh_spaces", "(self, /)",
                "Return a query of the managed-mesh spaces this aggregator takes part in.")
            .method<&get_managed_mesh_aggregators_in_routing_group>(
                "get_managed_mesh_aggregators_in_routing_group", nullptr,
                "Return the other aggregators of routing_group tied to space, as (id, ip) pairs.")
            .method<&get_mesh_ip_address>("get_mesh_ip_address", nullptr,
                                          "Return the aggregator's mesh interface address in space space_id, as an "
                                          "IPv4 interface with prefix length 4.")
            .method<&get_managed_mesh_vxlan_configurations>(
                "get_managed_mesh_vxlan_configurations", "(self, /)",
                "Return an iterator over the managed-mesh VXLAN interface records, worked out as read.")
            .method<&get_config_dict_v2>("get_config_dict_v2", nullptr,
                                         "Return the aggregator's v2 configuration document.")
            .property<&aggregator_status_word>("status",
                                               "The status word: the node's, or \"warning\" while recovering or "
                                               "half-monitored, \"down\" when failed.")
            .method<&get_status_problems>(
                "get_status_problems", "(self, /)",
                "Return the node's status problems plus those of failover: recovering, failed, partial monitoring.")
            .property<&upload_rate>("upload_rate",
                                    "The sum of the upload rates of the bonds running here, counting only rates "
                                    "updated within RATE_EXPIRY.")
            .property<&download_rate>("download_rate",
                                      "The sum of the download rates of the bonds running here, counting only rates "
                                      "updated within RATE_EXPIRY.")
            .property<&rates_updated>("rates_updated", "The latest rate update time of the bonds running here.")
            .method<&failover>(
                "failover", "(self, /)",
                "Move the bonds running here on their primary to their secondary aggregators; return the moved bonds.")
            .method<&recover>("recover", "(self, /)",
                              "Move the bonds with automatic failback back here; return (moved bonds, bonds awaiting "
                              "a manual move back).")
            .method<&get_lv_records>(
                "get_lv_records", nullptr,
                "Return the legacy LV records of the aggregator, its bonds' legs and tunnels, as the reporter "
                "(\"bonder\" or not) sees them.")
            .method<&bond_created_handler>("bond_created_handler", nullptr,
                                           "Refresh the space VLAN interfaces of the bond's space, then send "
                                           "bond_created_configupdate with the bond's document.")
            .method<&bond_deleted_handler>(
                "bond_deleted_handler", nullptr,
                "Refresh the space VLAN interfaces of the bond's space, then send bond_deleted_configupdate.")
            .method<&bond_updated_handler>("bond_updated_handler", nullptr,
                                           "Pass a bond's changes to the node base's handler, unless it moved; a "
                                           "change of space updates every aggregator.")
            .method<&bond_changed_qos_profile_handler>("bond_changed_qos_profile_handler", nullptr,
                                                       "Pass a bond's new QoS profile to the node base's handler.")
            .method<&bond_removed_qos_profile_handler>(
                "bond_removed_qos_profile_handler", nullptr,
                "Pass a bond's removed QoS profile to the node base's handler, unless another bond here still uses "
                "it.")
            .method<&aggregator_routing_group_changed_handler_pre>(
                "aggregator_routing_group_changed_handler_pre", nullptr,
                "Before the write of a new routing group, keep the active spaces, each with its related nodes, as "
                "_cached_spaces.")
            .method<&aggregator_routing_group_changed_handler>(
                "aggregator_routing_group_changed_handler", nullptr,
                "After a change of routing group, tell the routers, aggregators and spaces concerned and refresh "
                "space VLAN interfaces.")
            .method<&update_all_space_vlan_interfaces>(
                "update_all_space_vlan_interfaces", nullptr,
                "Refresh the assignments of the aggregator's space VLAN interfaces and, with a managed trunk, of its "
                "old and new group.")
            .method<&update_space_vlan_interfaces_in_space>(
                "update_space_vlan_interfaces_in_space", nullptr,
                "Refresh the space VLAN interfaces of space in the aggregator's routing group.")
            .method<&speed_test_started_handler>("speed_test_started_handler", nullptr,
                                                 "Pass a started speed test to the node base's handler.")
            .method<&privatewanrouter_created_handler>(
                "privatewanrouter_created_handler", nullptr,
                "Send node_created_configupdate with the router's basic configuration (software 6.1 on).")
            .method<&privatewanrouter_updated_handler>("privatewanrouter_updated_handler", nullptr,
                                                       "Send node_updated_configupdate with the changes of the "
                                                       "router's basic configuration (software 6.1 on).")
            .method<&privatewanrouter_deleted_handler>(
                "privatewanrouter_deleted_handler", nullptr,
                "Send node_deleted_configupdate for the router (software 6.1 on).")
            .method<&space_created_handler>(
                "space_created_handler", nullptr,
                "Refresh the space's VLAN interfaces, send space_created_configupdate and "
                "meshplan_updated_configupdate, then compute a configuration update.")
            .method<&space_deleted_handler>("space_deleted_handler", nullptr,
                                            "Refresh the space's VLAN interfaces, send space_removed_configupdate, "
                                            "then compute a configuration update.")
            .method<&space_updated_handler>("space_updated_handler", nullptr,
                                            "Refresh the space's VLAN interfaces, send space_updated_configupdate, "
                                            "then compute a configuration update.")
            .method<&meshplan_updated_handler>(
                "meshplan_updated_handler", nullptr,
                "Send meshplan_updated_configupdate with the plan's changes, then compute a configuration update.")
            .method<&connectedip_service_updated_handler>(
                "connectedip_service_updated_handler", nullptr,
                "Compute a configuration update, then send connectedip_service_updated_configupdate (current version "
                "only).")
            .method<&connectedip_service_created_handler>(
                "connectedip_service_created_handler", nullptr,
                "Compute a configuration update, then send connectedip_service_created_configupdate (current version "
                "only).")
            .method<&connectedip_service_deleted_handler>(
                "connectedip_service_deleted_handler", nullptr,
                "Compute a configuration update, then send connectedip_service_deleted_configupdate (current version "
                "only).")
            .method<&bond_service_updated_handler>("bond_service_updated_handler", nullptr,
                                                   "Send bond_service_updated_configupdate with the v2 changes, to "
                                                   "nodes on the current configuration version.")
            .method<&bond_service_created_handler>("bond_service_created_handler", nullptr,
                                                   "Send bond_service_created_configupdate with the service's v2 "
                                                   "document, to nodes on the current version.")
            .method<&bond_service_deleted_handler>(
                "bond_service_deleted_handler", nullptr,
                "Send bond_service_deleted_configupdate, to nodes on the current configuration version.")
            .classmethod<&check_losing_allocation>("_check_losing_allocation")
            .classmethod<&check_losing_delegation>("_check_losing_delegation")
            .classmethod<&check_losing_routing_group_allocation>("_check_losing_routing_group_allocation")
            .classmethod<&check_gaining_routing_group_allocation>("_check_gaining_routing_group_allocation")
            .method<&cache_related>("cache_related", "(self, /)",
                                    "Keep the ids of the active QoS profiles as the snapshot that "
                                    "handle_related_changes_* compare against.")
            .method<&handle_related_changes_create>(
                "handle_related_changes_create", nullptr,
                "Call qos_profile_created_handler for each QoS profile active now but not in the snapshot.")
            .method<&handle_related_changes_remove>(
                "handle_related_changes_remove", nullptr,
                "Call qos_profile_removed_handler for each QoS profile in the snapshot but no longer active.")
            .create();
    // Set once create() has returned, so the ref is not pointed at a class whose building failed.
    // Code that runs while the class is being made, such as a receiver of Django's class_prepared
    // signal, cannot count on finding it here and has to use the class it is handed. The members
    // registered above are bound by address and run when called, so they may rely on this ref from
    // then on.
    aggregator_cls.set(cls);
    // Reading the class's own dictionary gives the entries as they are stored, before any
    // descriptor acts on them, and leaves out inherited ones, so a member found here is sure to be
    // declared by this class. Python hands out a class's __dict__ as a read-only mapping proxy,
    // and reinterpret_borrow does not convert or check it. Look-ups by key, as below, go through
    // the general item protocol and work on a proxy; anything that needs a real dict, such as a
    // PyDict call, iteration through py::dict or a write, needs a copy made first.
    py::dict members = py::reinterpret_borrow<py::dict>(cls.attr("__dict__"_n));
    // Holds the member found under this name now. A subclass that overrides the method, or a later
    // assignment on the class, does not change what is held, so comparing the two shows whether
    // the name still leads to this definition. The entry is not bound to an instance, so a caller
    // has to pass the aggregator itself. The key must equal the name given to the method in the
    // chain: if one is renamed alone, the look-up raises KeyError here and the definition stops,
    // rather than failing at some later use.
    own_managed_mesh_spaces.set(members["get_managed_mesh_spaces"]);
    // What is kept is the property object and not a query: taking it from the class runs no
    // getter, whereas reading active_spaces on an aggregator calls the getter and builds a new
    // query. The difference between the name and this definition matters to readers of the
    // property. The active_space_ids getter goes through the attribute on self, so it follows an
    // override in a subclass, while a direct call of active_spaces_of does not. As with the line
    // before, the key has to match the name registered in the chain.
    own_active_spaces.set(members["active_spaces"]);
}

}  // namespace aggregator
