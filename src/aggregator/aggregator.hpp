// Internal declarations of the aggregator module, one function per load step.
#pragma once

#include "orm/caller_objects.hpp"
#include "orm/reused_sql.hpp"
#include "ov.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace aggregator {

// The truth, membership and comparison tests every file makes.
using ov::contains;
using ov::differ;
using ov::equal;
using ov::truthy;

// The module object and its classes, filled once by the module body.
extern ov::Ref module_ref;
extern ov::Ref manager_cls;
extern ov::Ref status_cls;
extern ov::Ref aggregator_cls;
// The class's own get_managed_mesh_spaces and active_spaces, as the module
// defined them.
extern ov::Ref own_managed_mesh_spaces;
extern ov::Ref own_active_spaces;
extern ov::Ref legacy_cls;

// Module globals are read at each call, as a Python module's functions
// would, so a patched setting, helper or model is seen at once.
inline py::object global(const char* name) { return module_ref.get().attr(name); }

void bind_imports(py::module_& m);
void define_constants(py::module_& m);
void define_defaults(py::module_& m);
void define_manager(py::module_& m);
void define_status(py::module_& m);
void define_aggregator(py::module_& m);
void connect_receivers(py::module_& m);
void define_legacy(py::module_& m);

// Members of the record, bound in its class body; one file per subject.

// queries.cpp: resources that run on the aggregator.
py::object bond_route_models(py::handle self);
py::object active_qos_profiles(py::handle self);
py::object active_qos_profile_ids(py::handle self);
py::object active_spaces(py::handle self);
py::object get_space_vlan_interface_spaces(py::handle self);
py::object active_space_ids(py::handle self);
py::object has_interfaces(py::handle self);
py::object has_protocols(py::handle self);
py::object has_private_wan_v3_spaces(py::handle self);
py::object has_secondary_private_wan_v3_spaces(py::handle self);
// The space routing protocols of the aggregator's routing group when the
// group has a space VLAN assignment, each once.
py::object routing_group_space_protocols(py::handle self);
// The same for the routing group with id `group`.
py::object routing_group_space_protocols_of(py::handle group);

// meshgroups.cpp: the managed-mesh aggregator groups per space.
py::object get_space_managed_mesh_aggregator_groups(py::handle self);

// membership.cpp: the managed-mesh spaces and partners, the mesh address.
py::object get_managed_mesh_spaces(py::handle self);
py::object get_managed_mesh_aggregators_in_routing_group(py::handle self, py::args args, py::kwargs kwargs);
py::object get_mesh_ip_address(py::handle self, py::args args, py::kwargs kwargs);

// vxlan_mesh.cpp: the managed-mesh VXLAN interface records.
py::object get_managed_mesh_vxlan_configurations(py::handle self);
void define_mesh_vxlan_types(py::module_& m);

// wireguard_mesh.cpp: the WireGuard link address, peers and mesh interface.
void define_wireguard_functions(py::module_& m);
py::object get_wireguard_ip_interface(py::handle self);
py::object wireguard_interfaces(py::handle self);

// checks.cpp: conditions an operator has to act on.
py::object minimum_kernel_version(py::handle self);
py::object bonding_kernel_version_mismatch(py::handle self);
py::object is_missing_space_ipv4_address(py::handle self);
py::object is_missing_space_ipv6_address(py::handle self);

// validation.cpp and save.cpp: validation, allocation and save.
py::object aggregator_clean(py::handle self);
py::object aggregator_clean_allocation(py::handle self);
py::object aggregator_save(py::handle self, py::args args, py::kwargs kwargs);
py::object aggregator_delete(py::handle self, py::args args, py::kwargs kwargs);

// derived.cpp: derived status and settings.
py::object should_send_privatewanrouter_updates(py::handle self);
py::object private_wan_encrypt_within_routing_groups(py::handle self);
py::object private_wan_encrypt_between_routing_groups(py::handle self);
py::object idmpq_recommended(py::handle self);
py::object failover_status(py::handle self);
py::object last_heartbeat_success(py::handle self);
py::object last_heartbeat_failure(py::handle self);

// identity.cpp: bond lookups, identity and page URLs.
py::object get_bond(py::handle self, py::args args, py::kwargs kwargs);
py::object primary_and_secondary_bonds(py::handle self);
py::object get_type_str(py::handle self);
py::object hostname(py::handle self);
py::object allowed_cert_types(py::handle self);
py::object get_absolute_url(py::handle self);
py::object get_edit_url(py::handle self);
py::object get_field_plural_name(py::handle self, py::args args, py::kwargs kwargs);

// bird*.cpp: the BIRD text and its private-WAN chunks.
py::object get_bird_router_id(py::handle self);
py::object get_bond_bird_configuration(py::handle self, py::args args, py::kwargs kwargs);
py::object get_pwr_private_wan_bird_configuration(py::handle self, py::args args, py::kwargs kwargs);
py::object get_private_wan_bird_configuration(py::handle self);
py::object bird_configuration(py::handle self);
// bird_mesh.cpp: the managed-mesh chunks of the BIRD text.
py::object get_managed_mesh_bird_configurations(py::handle self);
namespace bird {
void define_bird_types(py::module_& m);
void define_mesh_types(py::module_& m);
}


// failover_state.cpp: failover predicates and the refined status.
py::object has_failed(py::handle self);
py::object recovering(py::handle self);
py::object newly_monitored(py::handle self);
py::object should_failover(py::handle self);
py::object should_recover(py::handle self);
py::object aggregator_status_word(py::handle self);
py::object get_status_problems(py::handle self);

// rates.cpp: traffic totals of the bonds running here now.
py::object upload_rate(py::handle self);
py::object download_rate(py::handle self);
py::object rates_updated(py::handle self);

// failover.cpp: moving bonds to their secondary aggregators and back.
py::object failover(py::handle self);
py::object recover(py::handle self);

// lvrecords.cpp: the legacy link record list.
py::object get_lv_records(py::handle self, py::args args, py::kwargs kwargs);

// space_vlan_refresh.cpp: which VLAN assignments refresh their interfaces.
py::object update_all_space_vlan_interfaces(py::handle self, py::args args, py::kwargs kwargs);
py::object update_space_vlan_interfaces_in_space(py::handle self, py::args args, py::kwargs kwargs);

// allocation_receivers.cpp: class methods that follow allocation changes.
py::object check_losing_allocation(py::handle cls, py::args args, py::kwargs kwargs);
py::object check_losing_delegation(py::handle cls, py::args args, py::kwargs kwargs);
py::object check_losing_routing_group_allocation(py::handle cls, py::args args, py::kwargs kwargs);
py::object check_gaining_routing_group_allocation(py::handle cls, py::args args, py::kwargs kwargs);

// qos_tracking.cpp: QoS profiles gained or lost around a bond change.
py::object cache_related(py::handle self);
py::object handle_related_changes_create(py::handle self, py::args args, py::kwargs kwargs);
py::object handle_related_changes_remove(py::handle self, py::args args, py::kwargs kwargs);

// Change handlers: bond_handlers.cpp, rg_handlers.cpp, router_handlers.cpp,
// space_handlers.cpp and service_handlers.cpp.
py::object bond_created_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object bond_deleted_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object bond_updated_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object bond_changed_qos_profile_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object bond_removed_qos_profile_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object aggregator_routing_group_changed_handler_pre(py::handle self, py::args args, py::kwargs kwargs);
py::object aggregator_routing_group_changed_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object speed_test_started_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object privatewanrouter_created_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object privatewanrouter_updated_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object privatewanrouter_deleted_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object space_created_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object space_deleted_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object space_updated_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object meshplan_updated_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object connectedip_service_updated_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object connectedip_service_created_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object connectedip_service_deleted_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object bond_service_updated_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object bond_service_created_handler(py::handle self, py::args args, py::kwargs kwargs);
py::object bond_service_deleted_handler(py::handle self, py::args args, py::kwargs kwargs);
// documents.cpp: the configuration documents v1 and v2.
py::object get_config_dict_v1(py::handle self, py::args args, py::kwargs kwargs);
py::object get_config_dict_v2(py::handle self, py::args args, py::kwargs kwargs);

// Steps of the v2 node part, in the order the document runs them.

// Interface names, VRF names or sources admitted by one rule, each once, in
// the order they were met.
struct NameSet {
    std::vector<std::string> names;
    void add(const std::string& name);
    bool empty() const { return names.empty(); }
};

// What the firewall steps admit, kept for the nftables rules of the same
// build; ports are held as numbers, interface keys without a name mean
// "no input interface".
struct Admissions {
    NameSet ospf_interfaces, ospf_interfaces6;
    std::vector<std::pair<long, NameSet>> babel_interfaces;
    using BgpPorts = std::vector<std::pair<long, std::vector<std::pair<std::optional<std::string>, NameSet>>>>;
    BgpPorts bgp_ip, bgp_ip6;
    // VRF device names of the active spaces, in ascending space id.
    std::vector<std::string> vrf_names;

    NameSet& babel(long port);
    NameSet& bgp(int version, long port, const std::optional<std::string>& interface);
};

// build_reads.cpp: rows a version 2 build reads in several of its parts,
// read once while a `BuildReads` of the aggregator lives (outside a build,
// at each call).
class BuildReads {
public:
    explicit BuildReads(py::handle aggregator);
    BuildReads(const BuildReads&) = delete;
    BuildReads& operator=(const BuildReads&) = delete;
    ~BuildReads();

    static BuildReads* of(py::handle aggregator);
    static py::object remembered(py::handle aggregator, py::object BuildReads::*slot,
                                 const std::function<py::object()>& read);

    py::object active_space_ids;
    py::object current_bond_ids;
    py::object current_bonds;  // the rows of those ids, as the rules read them
    py::object protocols;
    py::object mesh_spaces;
    py::object routers;
    py::object settings;
    // The active spaces as the BIRD text loaded them, with the protocols
    // of the routing group (`filtered_protocols`), when it ran.
    py::object active_spaces;

private:
    PyObject* aggregator_;
    BuildReads* outer_;
};
// The aggregator's routing protocols, each with its space and plan.
py::list own_protocols(py::handle self);
// The managed-mesh spaces, as `get_managed_mesh_spaces` gives them.
py::list managed_mesh_spaces(py::handle self);
// The query of the managed-mesh spaces of the aggregator with id `id`.
py::object managed_mesh_spaces_of(py::handle id);
// The query of the active spaces of `aggregator` (the row or its id).
py::object active_spaces_of(py::handle aggregator);
// The private WAN routers of the aggregator's routing group, archived too.
py::list group_routers(py::handle self);
// The system settings row.
py::object settings_row(py::handle self);

// policy_rules.cpp
// The related rows of `rows` along `lookups` (names or Prefetch objects of
// the framework's kind), each set stored as a list where the row's related
// manager answers from (a list serves a walk over the set and nothing
// else: only for rows of a build), or with `form` queryset as the
// framework's prefetch leaves it; sets already loaded stay as they are.
void load_related(const py::list& rows, const py::list& lookups,
                  ov::SetForm form = ov::SetForm::list);
// The current bonds as the rules read them; with `more` lookups, loaded
// along for the bond documents that share them.
py::list policy_rule_bonds(py::handle self, const py::list& more);
// The caller's bonds that have no bonder loaded take the one the rules'
// read joined to the same bond, where it is the bonder the caller's bond
// names: the row as stored at the build, without a statement of its own.
void share_rule_bonders(const py::list& bonds, const py::list& rule_bonds);
void add_policy_rules(py::handle part, py::handle bonds);
// interfaces_doc.cpp: returns the interface rows, which the routes reuse.
py::list add_interface_lists(py::handle self, py::handle part);
void add_space_vlan_routes(const py::list& rows, py::handle part);
// Returns the active spaces in ascending id, which the wrapper reuses.
py::list add_vrf_interfaces(py::handle self, py::handle part, Admissions& admitted);
// firewall.cpp
void add_mesh_space_firewall_rules(py::handle self, py::handle part, Admissions& admitted);
void add_protocol_firewall_rules(py::handle self, py::handle part, Admissions& admitted);
std::string vrf_name(py::handle space);
// nftables.cpp
void add_nftables_rules(py::handle part, const Admissions& admitted);

}  // namespace aggregator
