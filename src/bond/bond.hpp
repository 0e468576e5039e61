// Internal declarations of the bond module, one function per load step.
#pragma once

#include "ov.hpp"

#include <optional>
#include <string>
#include <vector>

namespace bond {

// The key of the shared list of tunnel subnets reserved by saves in flight.
inline constexpr const char* kTunnelSubnetCacheKey = "tunnel_subnet";

// The truth, membership and comparison tests every file makes.
using ov::contains;
using ov::differ;
using ov::equal;
using ov::truthy;

// The module object and its classes, filled once by the module body.
extern ov::Ref module_ref;
extern ov::Ref bond_status_cls;
extern ov::Ref bond_cls;
extern ov::Ref privatewan_manager_cls;

// A module global, read at each use as a Python module's code would, so a
// patched name is seen at once.
inline py::object global(const char* name) { return module_ref.get().attr(name); }

void bind_imports(py::module_& m);
void define_constants(py::module_& m);
void define_defaults(py::module_& m);
void define_priority_strings(py::module_& m);
void define_privatewan_manager(py::module_& m);
void define_bond_status(py::module_& m);
void define_bond(py::module_& m);
void define_allocation_check_helpers(py::module_& m);
void connect_receivers(py::module_& m);

// Read-only accessors of a bond, bound in the record's member list.
void define_routed_networks(py::module_& m);  // the lazy walk's iterator type
py::object legacy_legs(py::handle self);
py::object legacy_routes(py::handle self);
py::object legacy_connectedips(py::handle self);
py::object get_public_routed_ipv4_networks(py::handle self);
py::object get_public_routed_ipv6_networks(py::handle self);
py::object update_flow_collector_assignments(py::handle self, py::args args, py::kwargs kwargs);
py::object get_version_error(py::handle self);
py::object has_protocol_outside_pwan(py::handle self);
py::object aggregator_ip(py::handle self);
py::object aggregator_ipv6(py::handle self);
py::object aggregator_routing_group(py::handle self);
py::object private_wan_enabled(py::handle self);
py::object uacctd_enabled(py::handle self);
py::object uacctd_connected_ip(py::handle self);
py::object uacctd_connected_ip6(py::handle self);
py::object uacctd_configuration(py::handle self);
py::object capabilities(py::handle self);
py::object has_capability(py::handle self, py::args args, py::kwargs kwargs);
py::object mobilebroadband_legs(py::handle self);
py::object interface_legs(py::handle self);
py::object has_cell_legs(py::handle self);
py::object can_have_qos_charting_data(py::handle self);
py::object has_routing_objects(py::handle self);
py::object tunnel_authenticate(py::handle self);
py::object filter_unrecognized_traffic(py::handle self);
py::object encryption_priority_string(py::handle self);
py::object encryption_aggregator_priority_string(py::handle self);
py::object encryption_enabled(py::handle self);

// Configuration documents (documents.cpp).
py::object update_config_dict_get_queryset(py::handle self, py::args args, py::kwargs kwargs);
py::object get_config_dict_base(py::handle self, py::args args, py::kwargs kwargs);
py::object get_config_dict_v1(py::handle self, py::args args, py::kwargs kwargs);
py::object get_config_dict_v2(py::handle self, py::args args, py::kwargs kwargs);

// Speed tests and tunings (speedtests.cpp).
py::object get_next_speedtest(py::handle self);
py::object get_downtime_prevented(py::handle self, py::args args, py::kwargs kwargs);
py::object active_tuner_status(py::handle self);
py::object latest_tuning(py::handle self);
py::object decline_pending_tunings(py::handle self, py::args args, py::kwargs kwargs);

// Leg state and MTU detection (legstate.cpp).
py::object detect_leg_mtus(py::handle self, py::args args, py::kwargs kwargs);
py::object handle_link_state_changed(py::handle self);
py::object handle_leg_updated(py::handle self);
py::object signal_if_all_active_legs_up(py::handle self);
py::object all_active_legs_up(py::handle self);

// Traffic-management settings (traffic.cpp).
py::object get_traffic_management_config(py::handle self);

// Receivers (notify.cpp, signals.cpp), connected by connect_receivers.
py::object notify_aggregators_on_bond_save(py::args args, py::kwargs kwargs);
py::object notify_aggregators_on_bond_delete(py::args args, py::kwargs kwargs);
py::object cancel_pending_speed_tests(py::args args, py::kwargs kwargs);
py::object update_bond_if_flow_collection_aggregate_changed(py::args args, py::kwargs kwargs);

// Routing delegations and tunnel bypass (delegations.cpp).
py::object update_routing_delegations(py::handle self, py::args args, py::kwargs kwargs);
py::object tunnel_bypass_configured(py::handle self);

// Saving a bond (save.cpp).
py::object remove_cached_tunnel_subnet(py::handle self);
py::object bond_save(py::handle self, py::args args, py::kwargs kwargs);
py::object set_current_aggregator(py::handle self, py::args args, py::kwargs kwargs);

// Members of Bond, bound by define_bond.
// allocation.cpp
py::object clear_cache(py::handle cls);
py::object get_next_tunnel_subnet(py::handle cls);
// The transaction that holds the pair this thread's last allocation handed
// out, when `subnet` is that pair.
std::optional<long long> reservation_of(py::handle subnet);
// The bond table's name as `connection` quotes it in SQL text.
std::string quoted_bond_table(py::handle connection);
// Takes the pair's entry off the shared list when it is the reservation of
// `reserver` (a transaction id), or, without one, when nobody holds it.
void release_tunnel_subnet(py::handle subnet, std::optional<long long> reserver);
py::object tunnel_bonder_tunnel_ipv6(py::handle self);
// allocation_checks.cpp
py::object has_allocations_at_routing_group(py::handle self);
py::object routing_objects_requiring_allocations(py::handle self);
py::object has_routing_objects_invalid_at_parent_space(py::handle self);
py::object bond_hostname(py::handle self);
// validation.cpp
py::object bond_clean(py::handle self);
py::object validate_flow_collectors_space(py::args args, py::kwargs kwargs);
py::object validate_flow_collectors(py::handle self, py::args args, py::kwargs kwargs);
// maintenance.cpp
py::object get_negotiated_config_bonder(py::handle self);
py::object get_negotiated_config_agg(py::handle self);
py::object get_absolute_url(py::handle self);
py::object get_edit_url(py::handle self);
py::object restore_to_primary_agg(py::handle self, py::args args, py::kwargs kwargs);
py::object restart(py::handle self, py::args args, py::kwargs kwargs);
// deletion.cpp
py::object bond_delete(py::handle self, py::args args, py::kwargs kwargs);

// stored_copy.cpp: the stored copy a save reads before its write, kept for
// the length of the save so that the pre-save receiver makes its own copy
// from the same row instead of reading it again. With the shortcuts off it
// keeps nothing.
class StoredCopy {
public:
    StoredCopy(py::handle bond, py::handle stored);
    ~StoredCopy();
    StoredCopy(const StoredCopy&) = delete;
    StoredCopy& operator=(const StoredCopy&) = delete;

    // A new instance of the row that the save of `bond` read, as a read of
    // the row gives it; a null object when this thread's save of `bond`
    // kept none.
    static py::object copy_for(py::handle bond);

private:
    bool kept_ = false;
    StoredCopy* outer_ = nullptr;
    py::handle bond_;
    py::object pk_, db_, names_, values_;
};

}  // namespace bond
