// The aggregator's interfaces by kind, its VRF devices (one per active
// space), the VRF master of every interface and the space VLAN default
// routes.
#include "aggregator.hpp"
#include "orm/reused_sql.hpp"
#include "orm/orm.hpp"

namespace aggregator {

namespace {

constexpr long kPrivateWanTableBase = 8192;

py::object record_of(py::handle row) { return row.attr("subclass"_n).attr("get_config_dict_v2"_n)("for_aggregator"_a = true); }

py::list records(const py::list& rows, std::initializer_list<const char*> accessors) {
    py::list out;
    for (py::handle row : rows) {
        for (const char* accessor : accessors) {
            if (!ov::part_or_none(row, accessor).is_none()) {
                out.append(record_of(row));
                break;
            }
        }
    }
    return out;
}

py::dict route(const char* dst, py::handle gateway, py::object table) {
    py::dict r;
    r["mtu"] = py::none();
    r["type"] = py::none();
    r["proto"] = "80";
    r["scope"] = py::none();
    r["iifname"] = py::none();
    r["oifname"] = py::none();
    r["priority"] = py::none();
    r["dst"] = dst;
    r["prefsrc"] = py::none();
    r["gateway"] = py::str(gateway);
    r["table"] = std::move(table);
    return r;
}

constexpr const char* kSpacePrefetches[] = {
    "private_wan__port_forward_rules__routinggroupportforwardruleassignment_set",
    "private_wan__nat_rules__routinggroupnatruleassignment_set",
    "private_wan__outbound_gateways__routinggroupoutboundgatewayassignment_set",
};

}  // namespace

constexpr const char* kInterfaceParts[] = {"vxlaninterface",    "vlaninterface", "spacevlaninterface",
                                           "ethernetinterface", "bridgeinterface", "space"};

// The aggregator's interfaces in id order with their kinds and space: the
// caller's, when it loaded them, with any part it did not load added for
// the build; else read with them joined.
py::list interface_rows(py::handle self) {
    py::object cache = ov::orm::prefetched_objects_cache(self);
    if (cache.is_none() || !py::reinterpret_borrow<py::dict>(cache).contains("interfaces"))
        return ov::kept_children("aggregator interfaces by id", self, "interfaces", [](py::object rows) {
            return rows.attr("order_by"_n)("id").attr("select_related"_n)(*ov::str_tuple(kInterfaceParts));
        });
    py::list rows = ov::builtins("sorted")(self.attr("interfaces"_n).attr("all"_n)(),
                                           "key"_a = ov::name("operator", "attrgetter")("id"));
    if (py::len(rows) > 0) ov::models("prefetch_related_objects")(rows, *ov::str_tuple(kInterfaceParts));
    return rows;
}

py::list add_interface_lists(py::handle self, py::handle part) {
    py::list rows = interface_rows(self);

    py::list vxlan = records(rows, {"vxlaninterface"});
    part["vxlan_interfaces"] = vxlan;
    for (py::handle record : self.attr("get_managed_mesh_vxlan_configurations"_n)()) vxlan.append(record);
    part["vlan_interfaces"] = records(rows, {"vlaninterface", "spacevlaninterface"});
    part["ethernet_interfaces"] = records(rows, {"ethernetinterface"});
    part["bridge_interfaces"] = records(rows, {"bridgeinterface"});
    for (const char* key : {"vrf_interfaces", "netfilter_rules", "nftable_rules", "routes"}) part[key] = py::list();
    return rows;
}

void add_space_vlan_routes(const py::list& rows, py::handle part) {
    for (py::handle row : rows) {
        py::object vlan = ov::part_or_none(row, "spacevlaninterface");
        if (vlan.is_none()) continue;
        py::object space = row.attr("space"_n);
        if (space.is_none()) {
            throw py::value_error("space VLAN interface " + py::repr(row.attr("ifname"_n)).cast<std::string>() +
                                  " has no space, so its routes have no table");
        }
        py::object table = py::int_(kPrivateWanTableBase) + space.attr("id"_n);
        py::object v4 = vlan.attr("ipv4_gateway_address"_n);
        if (truthy(v4)) part["routes"].attr("append"_n)(route("0.0.0.0/0", v4, table));
        py::object v6 = vlan.attr("ipv6_gateway_address"_n);
        if (truthy(v6)) part["routes"].attr("append"_n)(route("::/0", v6, table));
    }
}

py::list add_vrf_interfaces(py::handle self, py::handle part, Admissions& admitted) {
    // The space documents read no bond: a space's bonds, those of every
    // aggregator serving it, are not loaded for them.
    py::tuple lookups = ov::str_tuple(kSpacePrefetches);
    py::list spaces;
    BuildReads* reads = BuildReads::of(self);
    if (reads && reads->active_spaces) {
        // The rows the build's BIRD text read, done with by now, in id
        // order; the bonds it loaded with them are only this aggregator's
        // and go, so a space's bonds are all of them again.
        spaces = ov::builtins("sorted")(reads->active_spaces, "key"_a = ov::name("operator", "attrgetter")("id"));
        for (py::handle space : spaces) {
            if (py::object cache = ov::prefetched_cache(space)) {
                if (PyDict_DelItemString(cache.ptr(), "bonds") != 0) PyErr_Clear();
            }
        }
        if (py::len(spaces) > 0) load_related(spaces, py::list(lookups), ov::SetForm::queryset);
    } else {
        // The ids the build's BIRD text read already.
        spaces = global("Space")
                     .attr("objects"_n)
                     .attr("filter"_n)("id__in"_a = self.attr("active_space_ids"_n))
                     .attr("order_by"_n)("id")
                     .attr("select_related"_n)("private_wan")
                     .attr("prefetch_related"_n)(*lookups);
    }

    py::object first_id = global("PRIVATE_WAN_VRF_STARTING_ID");
    py::dict translation;
    for (py::handle space : spaces) {
        py::object id = space.attr("id"_n);
        std::string name = vrf_name(space);
        translation[id] = name;
        admitted.vrf_names.push_back(name);
        py::dict vrf;
        vrf["id"] = first_id + id;
        vrf["table"] = py::int_(kPrivateWanTableBase) + id;
        vrf["ifname"] = name;
        vrf["space"] = id;
        vrf["ip_addresses"] = ov::list("127.0.0.2/8");
        part["vrf_interfaces"].attr("append"_n)(vrf);
    }

    for (const char* key : {"vxlan_interfaces", "vlan_interfaces", "ethernet_interfaces", "bridge_interfaces"}) {
        for (py::handle record : part[key]) {
            py::object space = record["space"];
            record["master"] = translation.attr("get"_n)(space);
        }
    }
    return spaces;
}

}  // namespace aggregator
