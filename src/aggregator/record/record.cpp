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

py::object aggregator_str(py::handle self) {
    py::object space = self.attr("space"_n).attr("name"_n);
    py::object name = self.attr("name"_n);
    return ov::call_method("{space}-{name}"_n, "format"_n, {}, ov::keywords<"space", "name">(), {space, name});
}

py::object subclass(py::handle self) { return py::reinterpret_borrow<py::object>(self); }

}  // namespace

void define_aggregator(py::module_& m) {
    using ov::Field;
    auto plain_address = "store_prefix_length"_a = false;
    auto family = [&](int version) { return ov::list(m.attr("AddressFamilyValidator"_n)(version)); };
    auto at_least_one = [&] { return ov::list(m.attr("MinValueValidator"_n)(1.0)); };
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
            .method<&aggregator_str>("__str__", "(self, /)")
            .property<&subclass>("subclass")
            .set("__getattr__", ov::forwarding_getattr(m, "status_subclass", kStatusNames))
            .property<&bond_route_models>("_bond_route_models")
            .property<&active_qos_profiles>("active_qos_profiles")
            .property<&active_qos_profile_ids>("active_qos_profile_ids")
            .property<&active_spaces>("active_spaces")
            .method<&get_space_vlan_interface_spaces>("get_space_vlan_interface_spaces", "(self, /)")
            .method<&get_space_managed_mesh_aggregator_groups>("get_space_managed_mesh_aggregator_groups", "(self, /)",
                                                               "Get a list of spaces along with all the aggregator IDs "
                                                               "participating in the space, grouped by routing group.")
            .property<&active_space_ids>("active_space_ids")
            .property<&has_interfaces>("has_interfaces")
            .property<&has_protocols>("has_protocols")
            .property<&has_private_wan_v3_spaces>("has_private_wan_v3_spaces")
            .property<&has_secondary_private_wan_v3_spaces>("has_secondary_private_wan_v3_spaces")
            .property<&minimum_kernel_version>("minimum_kernel_version")
            .property<&bonding_kernel_version_mismatch>("bonding_kernel_version_mismatch")
            .property<&is_missing_space_ipv4_address>("is_missing_space_ipv4_address")
            .property<&is_missing_space_ipv6_address>("is_missing_space_ipv6_address")
            .method<&get_wireguard_ip_interface>("get_wireguard_ip_interface", "(self, /)")
            .method<&ov::clean_fields>("clean_fields")
            .method<&aggregator_clean>("clean", "(self, /)")
            .method<&should_send_privatewanrouter_updates>("should_send_privatewanrouter_updates", "(self, /)")
            .method<&aggregator_clean_allocation>("clean_allocation", "(self, /)")
            .method<&aggregator_save>("save", "(self, /, *args, **kwargs)")
            .property<&private_wan_encrypt_within_routing_groups>("private_wan_encrypt_within_routing_groups")
            .property<&private_wan_encrypt_between_routing_groups>("private_wan_encrypt_between_routing_groups")
            .property<&idmpq_recommended>("idmpq_recommended")
            .property<&failover_status>("failover_status")
            .property<&last_heartbeat_success>("last_heartbeat_success")
            .property<&last_heartbeat_failure>("last_heartbeat_failure")
            .method<&get_bird_router_id>("get_bird_router_id", "(self, /)")
            .method<&get_bond_bird_configuration>("get_bond_bird_configuration")
            .method<&get_pwr_private_wan_bird_configuration>("get_pwr_private_wan_bird_configuration")
            .method<&get_private_wan_bird_configuration>("get_private_wan_bird_configuration", "(self, /)")
            .method<&get_managed_mesh_bird_configurations>("get_managed_mesh_bird_configurations", "(self, /)")
            .property<&bird_configuration>("bird_configuration")
            .property<&wireguard_interfaces>("wireguard_interfaces")
            .method<&has_failed>("has_failed", "(self, /)")
            .method<&recovering>("recovering", "(self, /)")
            .method<&newly_monitored>("newly_monitored", "(self, /)")
            .method<&should_failover>("should_failover", "(self, /)")
            .method<&should_recover>("should_recover", "(self, /)")
            .method<&get_bond>("get_bond", "(self, /, bond_id)")
            .method<&primary_and_secondary_bonds>("primary_and_secondary_bonds", "(self, /)")
            .method<&get_type_str>("get_type_str", "(self, /)")
            .property<&hostname>("hostname")
            .method<&allowed_cert_types>("allowed_cert_types", "(self, /)")
            .method<&get_absolute_url>("get_absolute_url", "(self, /)")
            .method<&get_edit_url>("get_edit_url", "(self, /)")
            .method<&get_field_plural_name>("get_field_plural_name", "(self, /, field)")
            .method<&get_config_dict_v1>("get_config_dict_v1")
            .method<&get_managed_mesh_spaces>("get_managed_mesh_spaces", "(self, /)")
            .method<&get_managed_mesh_aggregators_in_routing_group>("get_managed_mesh_aggregators_in_routing_group")
            .method<&get_mesh_ip_address>("get_mesh_ip_address")
            .method<&get_managed_mesh_vxlan_configurations>("get_managed_mesh_vxlan_configurations", "(self, /)")
            .method<&get_config_dict_v2>("get_config_dict_v2")
            .property<&aggregator_status_word>("status")
            .method<&get_status_problems>("get_status_problems", "(self, /)")
            .property<&upload_rate>("upload_rate")
            .property<&download_rate>("download_rate")
            .property<&rates_updated>("rates_updated")
            .method<&failover>("failover", "(self, /)")
            .method<&recover>("recover", "(self, /)")
            .method<&get_lv_records>("get_lv_records")
            .method<&bond_created_handler>("bond_created_handler")
            .method<&bond_deleted_handler>("bond_deleted_handler")
            .method<&bond_updated_handler>("bond_updated_handler")
            .method<&bond_changed_qos_profile_handler>("bond_changed_qos_profile_handler")
            .method<&bond_removed_qos_profile_handler>("bond_removed_qos_profile_handler")
            .method<&aggregator_routing_group_changed_handler_pre>("aggregator_routing_group_changed_handler_pre")
            .method<&aggregator_routing_group_changed_handler>("aggregator_routing_group_changed_handler")
            .method<&update_all_space_vlan_interfaces>("update_all_space_vlan_interfaces")
            .method<&update_space_vlan_interfaces_in_space>("update_space_vlan_interfaces_in_space")
            .method<&speed_test_started_handler>("speed_test_started_handler")
            .method<&privatewanrouter_created_handler>("privatewanrouter_created_handler")
            .method<&privatewanrouter_updated_handler>("privatewanrouter_updated_handler")
            .method<&privatewanrouter_deleted_handler>("privatewanrouter_deleted_handler")
            .method<&space_created_handler>("space_created_handler")
            .method<&space_deleted_handler>("space_deleted_handler")
            .method<&space_updated_handler>("space_updated_handler")
            .method<&meshplan_updated_handler>("meshplan_updated_handler")
            .method<&connectedip_service_updated_handler>("connectedip_service_updated_handler")
            .method<&connectedip_service_created_handler>("connectedip_service_created_handler")
            .method<&connectedip_service_deleted_handler>("connectedip_service_deleted_handler")
            .method<&bond_service_updated_handler>("bond_service_updated_handler")
            .method<&bond_service_created_handler>("bond_service_created_handler")
            .method<&bond_service_deleted_handler>("bond_service_deleted_handler")
            .classmethod<&check_losing_allocation>("_check_losing_allocation")
            .classmethod<&check_losing_delegation>("_check_losing_delegation")
            .classmethod<&check_losing_routing_group_allocation>("_check_losing_routing_group_allocation")
            .classmethod<&check_gaining_routing_group_allocation>("_check_gaining_routing_group_allocation")
            .method<&cache_related>("cache_related", "(self, /)")
            .method<&handle_related_changes_create>("handle_related_changes_create")
            .method<&handle_related_changes_remove>("handle_related_changes_remove")
            .create();
    aggregator_cls.set(cls);
}

}  // namespace aggregator
