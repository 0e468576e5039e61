// Policy-routing rules of the bond tunnels ending on the aggregator: their
// public networks and tunnel addresses use the main table, everything else
// the private WAN table of the bond's space.
#include "aggregator.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

namespace aggregator {

namespace {

constexpr long kMainTable = 254;
constexpr long kPrivateWanTableBase = 8192;

// What the rules read of each bond: its space's private WAN flag (joined)
// and the related sets its routed networks come from. The services of a
// connected IP give networks only when it is an IPv6 one.
constexpr const char* kRuleRelations[] = {"route_set", "cpenatip_set", "connectedip_set"};
constexpr const char* kIpv6ServiceSets[] = {
    "dhcpv6nontemporaryaddressservice_set",
    "dhcpv6prefixdelegationservice_set",
    "routeradvertisementservice_set",
};

py::dict rule(long priority, py::object from, const std::string& iif, bool ipv6_family, py::object table) {
    py::dict r;
    r["priority"] = priority;
    r["from"] = std::move(from);
    r["to"] = py::none();
    r["iif"] = iif;
    if (ipv6_family) r["family"] = 6;
    r["table"] = std::move(table);
    return r;
}

}  // namespace

namespace {

// Each set of `relations` of the `rows` loaded for all of them with one
// query, as lists (no query set built per row), and left where the rows'
// related managers answer from. The rows are the build's own, or the
// caller's for the length of a build that puts them back as they were: a
// list serves the walk over a set and nothing else.
void load_as_lists(py::handle rows, const char* const* relations, size_t count) {
    py::list lookups;
    for (size_t i = 0; i < count; ++i) lookups.append(relations[i]);
    load_related_as_lists(py::list(py::reinterpret_borrow<py::object>(rows)), lookups);
}

py::list ipv6_connected_ips(const py::list& bonds) {
    py::list ipv6;
    for (py::handle bond : bonds) {
        for (py::handle ip : bond.attr("connectedip_set"_n).attr("all"_n)()) {
            if (equal(ip.attr("ip_version"_n), py::int_(6))) ipv6.append(ip);
        }
    }
    return ipv6;
}

}  // namespace

namespace {

constexpr const char* kLoading = "_loading_as_list";

// The object's related object `name` as loaded (none when it has none).
py::object loaded_part(py::handle obj, py::handle name) {
    try {
        return obj.attr(name);
    } catch (py::error_already_set& e) {
        if (!e.matches(ov::name("django.core.exceptions", "ObjectDoesNotExist"))) throw;
        return py::none();
    }
}

}  // namespace

void load_related_as_lists(const py::list& rows, const py::list& lookups) {
    py::handle Prefetch = ov::models("Prefetch");
    py::handle load = ov::models("prefetch_related_objects");
    py::handle many = ov::name("django.db.models.fields.related_descriptors", "ReverseManyToOneDescriptor");
    std::map<std::string, py::list> level;  // lookup prefix -> the rows it reaches, each once
    for (py::handle lookup : lookups) {
        const bool given = !py::isinstance<py::str>(lookup);
        std::string path = given ? ov::str(lookup.attr("prefetch_through"_n)) : ov::str(lookup);
        py::object queryset = given ? py::object(lookup.attr("queryset"_n)) : py::none();
        py::list objs = rows;
        size_t start = 0;
        while (start <= path.size()) {
            size_t end = path.find("__", start);
            if (end == std::string::npos) end = path.size();
            std::string prefix = path.substr(0, end);
            py::str name(path.substr(start, end - start));
            start = end + 2;
            auto known = level.find(prefix);
            if (known != level.end()) {
                objs = known->second;
                continue;
            }
            py::list reached;
            if (py::len(objs) > 0) {
                py::object step = end == path.size() ? queryset : py::object(py::none());
                const bool is_set = py::isinstance(ov::builtins("getattr")(py::type::of(objs[0]), name), many);
                if (is_set) {
                    py::list pending;
                    for (py::handle obj : objs) {
                        PyObject* cache = ov::prefetched_cache(obj.ptr());
                        if (!cache || !PyDict_GetItemWithError(cache, name.ptr())) pending.append(obj);
                        if (PyErr_Occurred()) throw py::error_already_set();
                    }
                    if (py::len(pending) > 0) {
                        load(pending, Prefetch(name, "queryset"_a = step, "to_attr"_a = kLoading));
                        for (py::handle obj : pending) {
                            py::dict own = py::reinterpret_borrow<py::dict>(obj.attr("__dict__"_n));
                            own.attr("setdefault"_n)("_prefetched_objects_cache", py::dict())[name] =
                                own.attr("pop"_n)(kLoading);
                        }
                    }
                    std::unordered_set<PyObject*> seen;
                    for (py::handle obj : objs) {
                        for (py::handle row : obj.attr(name).attr("all"_n)()) {
                            if (seen.insert(row.ptr()).second) reached.append(row);
                        }
                    }
                } else {
                    load(objs, step.is_none() ? py::object(name) : Prefetch(name, "queryset"_a = step));
                    std::unordered_set<PyObject*> seen;
                    for (py::handle obj : objs) {
                        py::object part = loaded_part(obj, name);
                        if (!part.is_none() && seen.insert(part.ptr()).second) reached.append(part);
                    }
                }
            }
            level[prefix] = reached;
            objs = reached;
        }
    }
}

py::list policy_rule_bonds(py::handle self, const py::list& more) {
    py::object bonds_query = self.attr("current_bonds"_n).attr("select_related"_n)("space__private_wan", "bonder");
    if (py::len(more) == 0) {
        py::list bonds(bonds_query);
        load_as_lists(bonds, kRuleRelations, std::size(kRuleRelations));
        load_as_lists(ipv6_connected_ips(bonds), kIpv6ServiceSets, std::size(kIpv6ServiceSets));
        return bonds;
    }
    // Shared with the bond documents.
    py::list bonds(bonds_query);
    py::list lookups(ov::str_tuple(kRuleRelations));
    for (py::handle lookup : more) lookups.append(lookup);
    load_related_as_lists(bonds, lookups);
    return bonds;
}

void add_policy_rules(py::handle part, py::handle bonds) {
    py::list sorted = ov::builtins("sorted")(bonds, "key"_a = ov::name("operator", "attrgetter")("id"));

    for (py::handle bond : sorted) {
        py::object space = bond.attr("space"_n);
        if (!truthy(space.attr("private_wan"_n).attr("enabled"_n))) continue;
        std::string iif = "tun" + py::str(bond.attr("id"_n)).cast<std::string>();
        py::object table = py::int_(kPrivateWanTableBase) + space.attr("id"_n);
        auto append = [&](py::dict r) { part["ip_rules"].attr("append"_n)(r); };

        for (const char* networks : {"get_public_routed_ipv4_networks", "get_public_routed_ipv6_networks"}) {
            for (py::handle network : bond.attr(networks)()) {
                append(rule(800, py::str(network), iif, false, py::int_(kMainTable)));
            }
        }
        append(rule(900, bond.attr("tunnel_subnet"_n), iif, false, py::int_(kMainTable)));
        append(rule(900, bond.attr("tunnel_bonder_tunnel_ipv6"_n), iif, true, py::int_(kMainTable)));
        append(rule(1000, py::str("0.0.0.0/0"), iif, false, table));
        append(rule(1000, py::str("::/0"), iif, false, table));
    }
}

}  // namespace aggregator
