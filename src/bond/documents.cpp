// The bond's configuration documents, version 1 and version 2.
//
// Both start from the configuration mixin's document of the same version and
// extend it in place; every nested document is the related row's own.
#include "bond.hpp"
#include "orm/caller_objects.hpp"
#include "fast_paths.hpp"
#include "orm/orm.hpp"

#include <optional>
#include <string>
#include <vector>

namespace bond {

namespace {

// Stored in milliseconds, sent in seconds.
constexpr const char* kTimingKeys[] = {
    "flowlet_delta",          "reorder_max_hold",       "regular_leg_ping_time",
    "regular_leg_fail_time",  "failover_leg_ping_time", "failover_leg_fail_time",
};

constexpr const char* kViaBonder = "gateway-via-bonder";

py::object all(py::handle obj, const char* relation) { return ov::related_rows(obj, relation); }

// A one-to-one part (or optional link) is none when its row or the
// attribute is missing: any other failure, a database error above all,
// must not silently shrink a node's document.
constexpr ov::Absent kAbsent = ov::Absent::or_no_attribute;

// The gateway `attr` of a connected IP or route when it sends traffic out
// through the bonder, else None.
py::object via_bonder_gateway(py::handle obj, const char* attr) {
    py::object gateway = ov::part_or_none(obj, attr, kAbsent);
    if (gateway.is_none()) return gateway;
    if (!equal(gateway.attr("mode"_n), py::str(kViaBonder))) return py::none();
    return gateway;
}

py::object assignments(py::handle gateway) { return all(gateway, "routinggroupoutboundgatewayassignment_set"); }

void replace_timings(py::handle self, py::object& doc) {
    doc.attr("update"_n)(self.attr("get_config_dict_base"_n)(doc));
}

// Whether `names` are all in the instance's cache of related objects (a
// part with no row is there as None).
bool all_cached(py::handle obj, std::initializer_list<const char*> names) {
    PyObject* fields = ov::fields_cache(obj.ptr());
    if (!fields) return false;
    bool all = true;
    for (const char* name : names) all = all && PyDict_GetItemString(fields, name) != nullptr;
    Py_DECREF(fields);
    return all;
}

// Whether the legs came with their parts, the addressings and the
// addressings' kinds (the aggregator's document loads them for all its
// bonds): the framework's prefetch would then only walk them to find so.
bool parts_loaded(py::handle legs) {
    if (!ov::fast_paths()) return false;
    for (py::handle leg : legs) {
        if (!all_cached(leg, {"interfaceleg", "mobilebroadbandleg"})) return false;
        PyObject* fields = ov::fields_cache(leg.ptr());
        py::object iface = py::reinterpret_borrow<py::object>(PyDict_GetItemString(fields, "interfaceleg"));
        Py_DECREF(fields);
        if (iface.is_none()) continue;
        py::object prefetched = ov::prefetched_cache(iface);
        PyObject* addressings = prefetched ? PyDict_GetItemString(prefetched.ptr(), "addressing") : nullptr;
        if (!addressings) return false;
        // A list, where the aggregator's document loaded them for its build.
        py::object rows = PyList_Check(addressings) ? py::reinterpret_borrow<py::object>(addressings)
                                                    : ov::orm::result_cache_or_none(addressings);
        if (rows.is_none()) return false;
        for (py::handle addressing : rows) {
            if (!all_cached(addressing, {"autoipv6addressing", "dhcpaddressing", "staticaddressing", "pppoeaddressing"}))
                return false;
        }
    }
    return true;
}

// The bond's legs with their parts and addressings (the interface part's
// own document lists them too) loaded in a fixed number of queries, so a
// document costs the same for one leg as for twenty. Rows the caller
// prefetched (`privatewan_prefetch`) are used as they are; what the build
// loads on the caller's legs is theirs no longer once `kept` goes.
py::list legs_with_parts(py::handle self, std::optional<ov::CallerObjects>& kept) {
    py::list legs(all(self, "leg_set"));
    if (py::len(legs) == 0) return legs;
    py::object cache = ov::orm::prefetched_objects_cache(self);
    if (!cache.is_none() && py::reinterpret_borrow<py::dict>(cache).contains("leg_set")) kept.emplace(legs, self);
    if (parts_loaded(legs)) return legs;
    ov::name("django.db.models", "prefetch_related_objects")(
        legs, "interfaceleg__addressing__autoipv6addressing", "interfaceleg__addressing__dhcpaddressing",
        "interfaceleg__addressing__staticaddressing", "interfaceleg__addressing__pppoeaddressing",
        "mobilebroadbandleg");
    return legs;
}

// Relations that several parts of one version 2 document read (the mixin's
// entries, the gateways, the services, the flow accounting): loaded once for
// the build and dropped after it, so that reads after the build see the
// database again. Relations the caller loaded stay as they are.
class DocumentRows {
public:
    explicit DocumentRows(py::handle bond) : bond_(py::reinterpret_borrow<py::object>(bond)) {
        if (bond_.attr("pk"_n).is_none()) return;
        py::object cache = ov::orm::prefetched_objects_cache(bond_);
        py::list lookups;
        for (const auto& [relation, nested] : kShared) {
            if (!cache.is_none() && py::reinterpret_borrow<py::dict>(cache).contains(relation)) continue;
            added_.push_back(relation);
            lookups.append(relation);
            for (const char* lookup : nested) lookups.append(std::string(relation) + "__" + lookup);
        }
        if (added_.empty()) return;
        try {
            ov::name("django.db.models", "prefetch_related_objects")(py::make_tuple(bond_), *lookups);
        } catch (py::error_already_set&) {
            // A relation loaded before the failure must not outlive it.
            drop();
            throw;
        }
    }
    DocumentRows(const DocumentRows&) = delete;
    DocumentRows& operator=(const DocumentRows&) = delete;

    ~DocumentRows() { drop(); }

private:
    // Runs while an error may be propagating; keeps it.
    void drop() {
        if (added_.empty()) return;
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyObject* cache = ov::orm::prefetched_objects_cache_ref(bond_.ptr());
        if (cache && PyDict_Check(cache)) {
            for (const char* relation : added_) {
                if (PyDict_DelItemString(cache, relation) != 0) PyErr_Clear();
            }
        }
        Py_XDECREF(cache);
        PyErr_Clear();
        PyErr_Restore(type, value, trace);
        added_.clear();
    }

    struct Shared {
        const char* relation;
        std::vector<const char*> nested;
    };
    inline static const Shared kShared[] = {
        {"connectedip_set",
         {"routeradvertisementservice_set", "dhcpv6prefixdelegationservice_set", "dhcpv6nontemporaryaddressservice_set"}},
        {"route_set", {}},
        {"flow_collectors", {}},
    };
    py::object bond_;
    std::vector<const char*> added_;
};

}  // namespace

const ov::MemberSignature get_config_dict_base_sig{"get_config_dict_base", {"self", "config"}};

py::object get_config_dict_base(py::handle, py::args args, py::kwargs kwargs) {
    auto a = get_config_dict_base_sig.bind(args, kwargs);
    py::object thousand = py::float_(1000.0);
    py::dict out;
    for (const char* key : kTimingKeys) {
        py::object value = a[0][py::str(key)];
        PyObject* q = PyNumber_TrueDivide(value.ptr(), thousand.ptr());
        if (!q) throw py::error_already_set();
        out[key] = py::reinterpret_steal<py::object>(q);
    }
    return out;
}

const ov::MemberSignature update_config_dict_get_queryset_sig{"update_config_dict_get_queryset", {"self", "field"}};

py::object update_config_dict_get_queryset(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = update_config_dict_get_queryset_sig.bind(args, kwargs);
    py::object qs = ov::super_attr(bond_cls, self, "update_config_dict_get_queryset")(a[0]);
    // Each leg as its own kind, so the entry is built by that kind.
    if (equal(a[0].attr("name"_n), py::str("leg"))) return qs.attr("select_subclasses"_n)();
    return qs;
}

const ov::MemberSignature get_config_dict_v1_sig{"get_config_dict_v1", {"self", {"expand_related", Py_True}}};

py::object get_config_dict_v1(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = get_config_dict_v1_sig.bind(args, kwargs);
    py::object doc = ov::super_attr(bond_cls, self, "get_config_dict_v1")(a[0]);

    if (truthy(a[0])) {
        // Version 1 nodes know IPv4 gateways only.
        py::list gateways;
        for (const char* relation : {"connectedip_set", "route_set"}) {
            for (py::handle obj : all(self, relation)) {
                py::object gateway = via_bonder_gateway(obj, "outboundgateway");
                if (gateway.is_none()) continue;
                for (py::handle assignment : assignments(gateway)) gateways.append(assignment.attr("config_v1"_n));
            }
        }
        doc[py::str("outbound_gateways")] = gateways;
    }

    py::list legs;
    for (const char* relation : {"dhcpleg_set", "pppoeleg_set", "staticleg_set", "legacymobilebroadbandleg_set"}) {
        for (py::handle leg : all(self, relation)) legs.append(leg.attr("get_config_dict_v1"_n)());
    }
    doc[py::str("legs")] = legs;

    replace_timings(self, doc);
    return doc;
}

const ov::MemberSignature get_config_dict_v2_sig{
    "get_config_dict_v2", {"self", {"expand_related", Py_True}, {"for_aggregator", Py_False}}};

py::object get_config_dict_v2(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = get_config_dict_v2_sig.bind(args, kwargs);
    std::optional<DocumentRows> shared;
    if (truthy(a[0])) shared.emplace(self);
    py::object doc = ov::super_attr(bond_cls, self, "get_config_dict_v2")(a[0]);
    if (!truthy(a[0])) {
        replace_timings(self, doc);
        return doc;
    }
    const bool for_bonder = !truthy(a[1]);

    // Each assignment once, in the order first met, so a node's document
    // does not change between builds of unchanged rows.
    py::dict seen;
    for (const char* relation : {"connectedip_set", "route_set"}) {
        for (py::handle obj : all(self, relation)) {
            for (const char* attr : {"outboundgateway", "outboundgateway6"}) {
                py::object gateway = via_bonder_gateway(obj, attr);
                if (gateway.is_none()) continue;
                for (py::handle assignment : assignments(gateway)) {
                    if (!seen.contains(assignment)) seen[assignment] = py::none();
                }
            }
        }
    }
    py::list gateways;
    for (auto item : seen) gateways.append(item.first.attr("config_v2"_n));
    doc[py::str("outbound_gateways")] = gateways;

    py::list auto_ipv6, dhcp, pppoe, statics, dns_cache, dnsmasq;
    if (for_bonder) {
        doc[py::str("auto_ipv6_addressings")] = auto_ipv6;
        doc[py::str("dhcp_addressings")] = dhcp;
        doc[py::str("pppoe_addressings")] = pppoe;
        doc[py::str("static_addressings")] = statics;
        doc[py::str("dns_cache_services")] = dns_cache;
        doc[py::str("dnsmasq_services")] = dnsmasq;
    }
    py::list router_adverts, prefix_delegations, non_temporary;
    doc[py::str("router_advertisement_services")] = router_adverts;
    doc[py::str("dhcpv6_prefix_delegation_services")] = prefix_delegations;
    doc[py::str("dhcpv6_non_temporary_address_services")] = non_temporary;

    for (py::handle cip : all(self, "connectedip_set")) {
        for (py::handle s : all(cip, "routeradvertisementservice_set")) router_adverts.append(s.attr("get_config_dict_v2"_n)());
        for (py::handle s : all(cip, "dhcpv6prefixdelegationservice_set"))
            prefix_delegations.append(s.attr("get_config_dict_v2"_n)());
        for (py::handle s : all(cip, "dhcpv6nontemporaryaddressservice_set"))
            non_temporary.append(s.attr("get_config_dict_v2"_n)());
        if (for_bonder) {
            py::object service = ov::part_or_none(cip, "dnsmasq", kAbsent);
            if (!service.is_none()) dnsmasq.append(service.attr("get_config_dict_v2"_n)());
        }
    }
    if (for_bonder) {
        for (py::handle s : all(self, "dnscacheservice_set")) dns_cache.append(s.attr("get_config_dict_v2"_n)());
    }

    py::list interface_legs, mobilebroadband_legs;
    doc[py::str("interface_legs")] = interface_legs;
    doc[py::str("mobilebroadband_legs")] = mobilebroadband_legs;
    // An addressing's type picks its list; any other type is in none.
    const std::pair<const char*, py::list*> kinds[] = {
        {"dhcp", &dhcp}, {"autoipv6", &auto_ipv6}, {"static", &statics}, {"pppoe", &pppoe}};
    std::optional<ov::CallerObjects> caller_legs;
    for (py::handle leg : legs_with_parts(self, caller_legs)) {
        py::object iface = ov::part_or_none(leg, "interfaceleg", kAbsent);
        if (!iface.is_none()) {
            interface_legs.append(iface.attr("get_config_dict_v2"_n)());
            if (!for_bonder) continue;
            for (py::handle addressing : all(iface, "addressing")) {
                py::object concrete = addressing.attr("subclass"_n);
                py::object type = concrete.attr("type"_n);
                for (const auto& [code, list] : kinds) {
                    if (equal(type, py::str(code))) {
                        list->append(concrete.attr("get_config_dict_v2"_n)());
                        break;
                    }
                }
            }
            continue;
        }
        py::object mobile = ov::part_or_none(leg, "mobilebroadbandleg", kAbsent);
        if (!mobile.is_none()) mobilebroadband_legs.append(mobile.attr("get_config_dict_v2"_n)());
    }

    replace_timings(self, doc);
    return doc;
}

}  // namespace bond
