// The aggregator's configuration documents, v1 and v2, and their wrappers.
#include "aggregator.hpp"
#include "orm/orm.hpp"

namespace aggregator {

namespace {

// Bond relations the v1 bond documents read, one query each for all bonds.
constexpr const char* kV1BondPrefetches[] = {
    "space__private_wan__port_forward_rules__routinggroupportforwardruleassignment_set",
    "space__private_wan__nat_rules__routinggroupnatruleassignment_set",
    "space__private_wan__outbound_gateways__routinggroupoutboundgatewayassignment_set",
    "legacymobilebroadbandleg_set",
    "staticleg_set",
    "dhcpleg_set",
    "pppoeleg_set",
    "flow_collectors",
    "connectedip_set__dnsmasq",
    "connectedip_set__outboundgateway",
    "connectedip_set__cpenatip_set",
    "connectedip_set__interface__ethernetinterface",
    "connectedip_set__interface__vlaninterface__ethernetinterface",
    "route_set__outboundgateway",
    "cpenatip_set__connectedip",
};

// Bond relations the v2 bond documents in the aggregator's form read, one
// query each for all bonds (the DNS services are the bonder's alone); the
// legs come with their two kinds and the addressings with their four
// joined (below).
constexpr const char* kV2BondPrefetches[] = {
    "space__private_wan",
    "bonder",
    "current_aggregator",
    "flow_collectors",
    "route_set__outboundgateway__routinggroupoutboundgatewayassignment_set",
    "route_set__outboundgateway6__routinggroupoutboundgatewayassignment_set",
    "cpenatip_set__connectedip",
    "connectedip_set__cpenatip_set",
    "connectedip_set__outboundgateway__routinggroupoutboundgatewayassignment_set",
    "connectedip_set__outboundgateway6__routinggroupoutboundgatewayassignment_set",
    "connectedip_set__interface__ethernetinterface",
    "connectedip_set__interface__vlaninterface__ethernetinterface",
    "connectedip_set__dhcpv6nontemporaryaddressservice_set",
    "connectedip_set__dhcpv6prefixdelegationservice_set",
    "connectedip_set__routeradvertisementservice_set",
};

py::list v2_bond_lookups() {
    py::list lookups(ov::str_tuple(kV2BondPrefetches));
    py::handle Prefetch = ov::models("Prefetch");
    py::object get_model = ov::name("django.apps", "apps").attr("get_model"_n);
    lookups.append(Prefetch("leg_set", "queryset"_a = get_model("ovcore", "Leg").attr("_default_manager"_n).attr(
                                           "select_related"_n)("interfaceleg", "mobilebroadbandleg")));
    lookups.append(Prefetch("leg_set__interfaceleg__addressing",
                            "queryset"_a = get_model("ovcore", "Addressing").attr("_default_manager"_n).attr(
                                "select_related"_n)("autoipv6addressing", "dhcpaddressing", "staticaddressing",
                                                    "pppoeaddressing")));
    // For legs or addressings the caller loaded without their kinds.
    for (const char* kind : {"leg_set__interfaceleg__addressing__autoipv6addressing",
                             "leg_set__interfaceleg__addressing__dhcpaddressing",
                             "leg_set__interfaceleg__addressing__staticaddressing",
                             "leg_set__interfaceleg__addressing__pppoeaddressing", "leg_set__mobilebroadbandleg"})
        lookups.append(kind);
    return lookups;
}

// The ties of an outbound gateway to the current bonds: the routes and
// connected IPs that send through it, as IPv4 and as IPv6 gateway.
struct GatewayTie {
    const char* model;
    const char* gateway_field;
};
constexpr GatewayTie kGatewayTies[] = {
    {"Route", "outboundgateway"},
    {"ConnectedIP", "outboundgateway"},
    {"Route", "outboundgateway6"},
    {"ConnectedIP", "outboundgateway6"},
};

// Assignments of the outbound gateways that the current bonds route
// through (v1 nodes know no IPv6 outbound gateways), each as many times as
// the gateway's rows of each tie, one row or none from each, give a
// combination with a row of a current bond: what the same test ORed over
// the joined ties returns, in assignment order. The joins multiply every
// tie's rows by the others' before the test, and the planner estimates
// that high enough to compile the statement; each tie is probed and
// counted on its own here, in SQL written once per call (the framework
// took longer to put the probes together than the server to run them).
// The current bonds as the caller loaded them (the related manager answers
// from them), or None when it did not.
py::object caller_current_bonds(py::handle self) {
    py::object current = self.attr("current_bonds"_n).attr("all"_n)();
    py::object rows = ov::orm::result_cache_or_none(current);
    return rows.is_none() ? rows : current;
}

// With `bonds` (the current bonds the caller loaded) the gateways are those
// of these bonds, as every other part of the document reads them.
py::list outbound_gateway_documents(py::handle self, bool with_ipv6, const char* form, py::handle bonds) {
    py::object get_model = ov::name("django.apps", "apps").attr("get_model"_n);
    py::object model = get_model("ovcore", "RoutingGroupOutboundGatewayAssignment");
    py::object connection = ov::name("django.db", "connections")[model.attr("objects"_n).attr("db"_n)];
    auto table_of = [&](py::handle m) { return ov::quoted_table(connection, m); };
    auto column_of = [&](py::handle m, const char* field) { return ov::quoted_column(connection, m, field); };
    py::object bond = get_model("ovcore", "Bond");
    const std::string gateway = table_of(model) + "." + column_of(model, "outbound_gateway");
    const std::string current_bonds = "SELECT " + table_of(bond) + "." + column_of(bond, "id") + " FROM " +
                                      table_of(bond) + " WHERE " + table_of(bond) + "." +
                                      column_of(bond, "current_aggregator") + " = %s";
    const size_t ties = with_ipv6 ? 4 : 2;
    py::object id = self.attr("id"_n);
    if (!bonds.is_none()) {
        py::list ids;
        for (py::handle b : bonds) ids.append(b.attr("pk"_n));
        id = ids;
    }
    py::handle RawSQL = ov::name("django.db.models.expressions", "RawSQL");
    py::object integer = ov::models("IntegerField")();
    std::string used;
    py::list used_params;
    py::dict counts;
    for (size_t i = 0; i < ties; ++i) {
        const GatewayTie& tie = kGatewayTies[i];
        py::object rows = get_model("ovcore", tie.model);
        const std::string t = table_of(rows);
        const std::string of_gateway = "FROM " + t + " WHERE " + t + "." + column_of(rows, tie.gateway_field) +
                                       " = " + gateway;
        const std::string of_bonds = " AND " + t + "." + column_of(rows, "bond") +
                                     (bonds.is_none() ? " IN (" + current_bonds + ")" : std::string(" = ANY (%s)"));
        counts[py::str("tie_rows_" + std::to_string(i))] =
            RawSQL("(SELECT COUNT(*) " + of_gateway + ")", py::tuple(), "output_field"_a = integer);
        counts[py::str("tie_bond_rows_" + std::to_string(i))] =
            RawSQL("(SELECT COUNT(*) " + of_gateway + of_bonds + ")", py::make_tuple(id), "output_field"_a = integer);
        used += std::string(used.empty() ? "" : " OR ") + "EXISTS (SELECT 1 " + of_gateway + of_bonds + ")";
        used_params.append(id);
    }
    py::object condition =
        RawSQL("(" + used + ")", py::tuple(used_params), "output_field"_a = ov::models("BooleanField")());
    py::object assignments = model.attr("objects"_n)
                                 .attr("filter"_n)(condition)
                                 .attr("select_related"_n)("outbound_gateway")
                                 .attr("annotate"_n)(**counts);
    py::list out;
    for (py::handle row : assignments) {
        // Combinations of one row (or the missing row) per tie, less those
        // with no row of a current bond.
        py::object all = py::int_(1), none = py::int_(1);
        for (size_t i = 0; i < ties; ++i) {
            py::object n = row.attr(py::str("tie_rows_" + std::to_string(i)));
            py::object k = row.attr(py::str("tie_bond_rows_" + std::to_string(i)));
            if (n.cast<long long>() == 0) n = py::int_(1);
            all = all * n;
            none = none * (n - k);
        }
        for (long long m = (all - none).cast<long long>(); m > 0; --m) out.append(row.attr(form));
    }
    return out;
}

py::list documents(py::handle rows, const char* builder) {
    py::list out;
    for (py::handle row : rows) out.append(row.attr(builder)());
    return out;
}

// The unarchived routers: in a version 2 build, those the BIRD text read
// already, in their order.
py::list routers(py::handle self) {
    if (!BuildReads::of(self))
        return py::list(self.attr("routing_group"_n).attr("privatewanrouters"_n).attr("unarchived"_n)());
    py::list out;
    for (py::handle router : group_routers(self)) {
        if (!truthy(router.attr("archived"_n))) out.append(router);
    }
    return out;
}

}  // namespace

const ov::MemberSignature get_config_dict_v1_sig{"get_config_dict_v1", {"self", "/", {"expand_related", Py_True}}};

py::object get_config_dict_v1(py::handle self, py::args args, py::kwargs kwargs) {
    py::object expand = get_config_dict_v1_sig.bind(args, kwargs)[0];
    py::object part = ov::super_attr(aggregator_cls, self, "get_config_dict_v1")(expand);
    if (!truthy(expand)) return part;

    py::tuple lookups = ov::str_tuple(kV1BondPrefetches);

    py::dict doc;
    doc["type"] = "aggregator";
    doc["role"] = "aggregator";
    doc["aggregator"] = part;
    py::object caller_bonds = caller_current_bonds(self);
    doc["bonds"] = documents(self.attr("current_bonds"_n).attr("prefetch_related"_n)(*lookups), "get_config_dict_v1");
    doc["privatewanrouters"] = documents(routers(self), "get_basic_config_dict_v1");
    doc["spaces"] = documents(self.attr("active_spaces"_n), "get_config_dict_v1");
    doc["qos_profiles"] = documents(self.attr("active_qos_profiles"_n), "get_config_dict_v1");
    doc["outbound_gateways"] = outbound_gateway_documents(self, false, "config_v1", caller_bonds);
    return doc;
}

const ov::MemberSignature get_config_dict_v2_sig{"get_config_dict_v2", {"self", "/", {"expand_related", Py_True}}};

py::object get_config_dict_v2(py::handle self, py::args args, py::kwargs kwargs) {
    py::object expand = get_config_dict_v2_sig.bind(args, kwargs)[0];
    // Whatever the build loads on the caller's objects (a caller that loaded
    // the aggregator with its current bonds and their relations) is theirs
    // no longer once the document is returned.
    ov::CallerObjects callers(self);
    BuildReads reads(self);

    // The rules read the current bonds as stored now. Without bonds the
    // caller loaded, that same read serves the bond documents, with what
    // they read loaded for all of them; the caller's own bonds are its own
    // view of them, used as they are, with the rest loaded for the build.
    // The BIRD text's sessions are those of the same bonds.
    py::list shared;
    py::list bonds;
    py::object current = truthy(expand) ? self.attr("current_bonds"_n).attr("all"_n)() : py::none();
    const bool loaded_by_caller =
        !current.is_none() && !ov::orm::result_cache_or_none(current).is_none();
    if (truthy(expand) && !loaded_by_caller) shared = v2_bond_lookups();
    py::list rule_bonds = policy_rule_bonds(self, shared);
    py::set ids;
    for (py::handle bond : rule_bonds) ids.add(bond.attr("id"_n));
    reads.current_bond_ids = ids;
    reads.current_bonds = rule_bonds;
    py::object part = ov::super_attr(aggregator_cls, self, "get_config_dict_v2")(expand);
    if (truthy(expand)) {
        bonds = loaded_by_caller ? py::list(current) : rule_bonds;
        if (loaded_by_caller && py::len(bonds) > 0) {
            share_rule_bonders(bonds, rule_bonds);
            // Left as the framework's prefetch leaves sets: these rows are
            // the caller's, which other threads may read meanwhile.
            load_related(bonds, v2_bond_lookups(), ov::SetForm::queryset);
        }
    }
    part["ip_rules"] = py::list();
    add_policy_rules(part, rule_bonds);
    py::list interfaces = add_interface_lists(self, part);
    add_space_vlan_routes(interfaces, part);
    Admissions admitted;
    add_mesh_space_firewall_rules(self, part, admitted);
    py::list spaces = add_vrf_interfaces(self, part, admitted);
    add_protocol_firewall_rules(self, part, admitted);
    add_nftables_rules(part, admitted);

    if (!truthy(expand)) return part;

    py::dict doc;
    doc["type"] = "aggregator";
    doc["aggregator"] = part;
    py::list bond_docs;
    for (py::handle bond : bonds) bond_docs.append(bond.attr("get_config_dict_v2"_n)("for_aggregator"_a = true));
    doc["bonds"] = bond_docs;
    doc["privatewanrouters"] = documents(routers(self), "get_basic_config_dict_v2");
    doc["spaces"] = documents(spaces, "get_config_dict_v2");
    doc["qos_profiles"] = documents(self.attr("active_qos_profiles"_n), "get_config_dict_v2");
    doc["outbound_gateways"] = outbound_gateway_documents(self, true, "config_v2", loaded_by_caller ? py::handle(current) : py::handle(py::none()));
    return doc;
}

}  // namespace aggregator
