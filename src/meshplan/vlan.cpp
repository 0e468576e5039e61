// The through models of a mesh plan: the VLAN of its space in one routing
// group, and the aggregators that serve as gateways of its managed mesh.
#include "meshplan.hpp"
#include "field_checks.hpp"

namespace meshplan {

// Builds two Django model classes and hangs C++ functions on them as their methods: one stores a
// plan's VLAN tag, pools and addresses for a routing group, the other marks an aggregator as a
// gateway of the plan. Each builder collects fields, meta options and methods on a ClassDecl and
// keeps the class that create() returns in a shared reference. Both need mesh_plan_cls to be set
// beforehand, because their foreign keys point at it. The C++ code calls several of these methods
// back through self by the names given here, so a rename has to be made in both places.
ov::Ref vlan_assignment_cls;

namespace {

// The address fields take either IP version by themselves; the validator in this list is what ties
// a field to version 4 or 6.
py::list family(int version) { return ov::list(global("AddressFamilyValidator")(version)); }

}  // namespace

// The module must already hold ConfigSaveMixin and the two value validators, since they are read
// from it by name. For get_primary_aggregator and _create_space_vlan_interface_for_aggregator the
// signature text repeats the MemberSignature that the function binds its arguments with, so a
// changed parameter has to be changed in both.
void define_vlan_assignment(py::module_& m) {
    using ov::Field;
    // Both foreign keys use this reverse name. They point at different models, so the two reverse
    // accessors do not clash.
    auto related = "related_name"_a = "space_routing_group_vlan_assignments";
    // Django's cascade does not call delete() on the rows it removes, so deleting a plan or a
    // routing group does not run vlan_delete for its assignments.
    auto cascade = "on_delete"_a = ov::models("CASCADE");
    // Gateway and excluded addresses carry no prefix length, while the static address keeps its
    // own. That is why other code takes the static address's ip before comparing it with a gateway
    // or a pool host.
    auto plain_address = "store_prefix_length"_a = false;
    // Returns a new dict on each call, to be unpacked into one field. An unset address or pool is
    // stored as NULL and reads as None, which the other code takes as "not configured".
    auto optional = [] { return py::dict("null"_a = true, "blank"_a = true, "default"_a = py::none()); };
    // Each family's excluded addresses: a list of plain addresses, a new
    // empty list per row.
    auto excluded = [&](int version) {
        // The family validator sits on the inner field, so it judges single items and not the
        // list. The column is not nullable: no exclusions means an empty list. vlan_field_value
        // and check_exclusions reach the inner field through base_field.
        return Field("orvane.fields:ArrayField",
                     Field("netfields:InetAddressField", plain_address, "validators"_a = family(version)),
                     "blank"_a = true, "default"_a = ov::builtins("list"));
    };
    // Django's minimum and maximum validators include their bounds, so a tag of 1 passes and 0 is
    // refused.
    auto vlan_range = ov::list(m.attr("MinValueValidator"_n)(1), m.attr("MaxValueValidator"_n)(4096));
    // The two unique pairs allow a plan one assignment per routing group, and a tag one use per
    // routing group. Tag 100 can thus serve two plans in different groups, but not two plans in
    // the same group.
    py::object cls =
        ov::ClassDecl(m, "SpaceRoutingGroupVLANAssignment", {m.attr("ConfigSaveMixin"_n)})
            .field("mesh_plan", Field("ForeignKey", mesh_plan_cls.get(), cascade, related))
            .field("routing_group", Field("ForeignKey", "ovcore.RoutingGroup", related, cascade))
            .field("vlan_id", Field("IntegerField", "validators"_a = vlan_range))
            .field("ipv4_static_address", Field("netfields:InetAddressField", "validators"_a = family(4), **optional()))
            .field("ipv4_gateway_address",
                   Field("netfields:InetAddressField", plain_address, "validators"_a = family(4), **optional()))
            .field("ipv4_address_pool", Field("netfields:CidrAddressField", "validators"_a = family(4), **optional()))
            .field("ipv4_excluded_addresses", excluded(4))
            .field("ipv6_static_address", Field("netfields:InetAddressField", "validators"_a = family(6), **optional()))
            .field("ipv6_gateway_address",
                   Field("netfields:InetAddressField", plain_address, "validators"_a = family(6), **optional()))
            .field("ipv6_address_pool", Field("netfields:CidrAddressField", "validators"_a = family(6), **optional()))
            .field("ipv6_excluded_addresses", excluded(6))
            .meta("app_label"_a = "ovcore", "verbose_name"_a = "Space routing group VLAN assignment",
                  "unique_together"_a = py::make_tuple(py::make_tuple("mesh_plan", "routing_group"),
                                                       py::make_tuple("vlan_id", "routing_group")))
            .method<&vlan_save>("save", "(self, /, *args, **kwargs)",
                                "Store the assignment and bring its space VLAN interfaces up to date, recreating them "
                                "when the VLAN tag changed.")
            .method<&vlan_delete>("delete", "(self, /, *args, **kwargs)",
                                  "Delete the assignment's space VLAN interfaces one by one, then the assignment.")
            .method<&ov::clean_fields>("clean_fields", nullptr, ov::clean_fields_doc)
            .method<&vlan_clean>("clean", "(self, /)",
                                 "Validate the routing group, pools, excluded, static and gateway addresses and the "
                                 "VLAN tag against the aggregators' trunks.")
            .method<&vlan_conflicting_vlan_interfaces>(
                "get_conflicting_vlan_interfaces", "(self, /)",
                "Return the VLAN interfaces on managed trunks of the routing group's aggregators that already use "
                "this VLAN tag.")
            .method<&vlan_aggregators_with_conflicting_ifnames>(
                "get_aggregators_with_conflicting_ifnames", "(self, /)",
                "Return the routing group's aggregators with a managed trunk that already have an interface named "
                "trunk.vlan_id.")
            .method<&vlan_active_aggregators>("get_active_aggregators", "(self, /)",
                                              "Return the routing group's aggregators with a managed trunk tied to "
                                              "the space; empty unless the plan is an enabled managed mesh.")
            .method<&vlan_gateway_aggregators>("get_gateway_aggregators", "(self, /)",
                                               "Return the plan's gateway aggregators in the routing group with a "
                                               "managed trunk; empty unless an enabled managed mesh.")
            .method<&vlan_excluded_ipv4_addresses>(
                "get_excluded_ipv4_addresses", "(self, /)",
                "Return the IPv4 addresses pool allocation skips: the excluded ones, the static and the gateway "
                "address.")
            .method<&vlan_excluded_ipv6_addresses>(
                "get_excluded_ipv6_addresses", "(self, /)",
                "Return the IPv6 addresses pool allocation skips: the excluded ones, the static and the gateway "
                "address.")
            .method<&vlan_primary_aggregator>("get_primary_aggregator", "(self, /, active_aggregators)",
                                              "Return the aggregator among active_aggregators that carries the static "
                                              "and gateway addresses, or None.")
            .method<&vlan_create_interface>("_create_space_vlan_interface_for_aggregator",
                                            "(self, /, aggregator_id, ipv4_host=None, ipv6_host=None, "
                                            "ip_addresses=None, ipv4_gateway_address=None, "
                                            "ipv6_gateway_address=None)")
            .method<&vlan_update_interfaces>("update_space_vlan_interfaces_for_aggregators", nullptr,
                                             "Bring the space VLAN interfaces of the routing group in line with the "
                                             "aggregators serving the space; need_recreate remakes them.")
            .create();
    // vlan_save, vlan_delete and vlan_clean read this reference to query the class or to reach the
    // base class's method, so it has to be set before an instance is used.
    vlan_assignment_cls.set(cls);
}

// A row of this class is by itself enough to tie its aggregator to the plan in
// vlan_active_aggregators, even when the aggregator has no bond there.
void define_gateway_aggregator(py::module_& m) {
    using ov::Field;
    // The foreign keys have no related_name, so Django derives the query name
    // managedmeshgatewayaggregator from the class name, and vlan_gateway_aggregators filters by
    // it. PROTECT refuses to delete an aggregator while it is still a gateway, whereas deleting
    // the plan takes its rows along.
    py::object cls =
        ov::ClassDecl(m, "ManagedMeshGatewayAggregator", {m.attr("ConfigSaveMixin"_n)})
            .field("mesh_plan", Field("ForeignKey", mesh_plan_cls.get(), "on_delete"_a = ov::models("CASCADE")))
            .field("aggregator", Field("ForeignKey", "ovnode.Aggregator", "on_delete"_a = ov::models("PROTECT")))
            .meta("app_label"_a = "ovcore",
                  "unique_together"_a = py::make_tuple(py::make_tuple("mesh_plan", "aggregator")))
            .method<&ov::clean_fields>("clean_fields", nullptr, ov::clean_fields_doc)
            .method<&gateway_clean>("clean", "(self, /)",
                                    "Validate that the aggregator's routing group has a VLAN assignment for the "
                                    "space, is valid for it and has a managed trunk.")
            .method<&gateway_save>("save", nullptr,
                                   "Store the row, then refresh the gateway's space VLAN interfaces and update the "
                                   "space's other active aggregators.")
            .method<&gateway_delete>("delete", nullptr,
                                     "Delete the row, then refresh the gateway's space VLAN interfaces and update the "
                                     "space's other active aggregators.")
            .create();
    gateway_cls.set(cls);
}

}  // namespace meshplan
