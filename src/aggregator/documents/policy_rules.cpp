// Policy-routing rules of the bond tunnels ending on the aggregator: their
// public networks and tunnel addresses use the main table, everything else
// the private WAN table of the bond's space.
#include "aggregator.hpp"
#include "fast_paths.hpp"
#include "orm/compat.hpp"
#include "orm/reused_sql.hpp"
#include "orm/orm.hpp"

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
    load_related(py::list(py::reinterpret_borrow<py::object>(rows)), lookups);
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

// How a relation of a model is loaded: a set (prefetched under its name),
// one related object (kept in the instance's cache of related objects
// under `key`), or something the walk leaves to the descriptor.
struct Relation {
    enum Kind { set, single, other } kind = other;
    py::object key;
};

class Relations {
public:
    const Relation& of(py::handle obj, const py::str& name) {
        auto at = std::make_pair(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), name.cast<std::string>());
        auto known = known_.find(at);
        if (known != known_.end()) return known->second;
        Relation r;
        py::object descriptor = ov::getattr_or(py::type::of(obj), name, py::none());
        py::handle descriptors = ov::orm::related_descriptors();
        if (py::isinstance(descriptor, descriptors.attr("ReverseManyToOneDescriptor"_n))) {
            r.kind = Relation::set;
        } else if (py::isinstance(descriptor, descriptors.attr("ForwardManyToOneDescriptor"_n))) {
            r.kind = Relation::single;
            r.key = ov::compat::cache_name(ov::orm::descriptor_field(descriptor));
        } else if (py::isinstance(descriptor, descriptors.attr("ReverseOneToOneDescriptor"_n))) {
            r.kind = Relation::single;
            r.key = ov::compat::cache_name(ov::orm::descriptor_related(descriptor));
        }
        return known_.emplace(at, std::move(r)).first->second;
    }

private:
    std::map<std::pair<PyObject*, std::string>, Relation> known_;
};

// The related object under `key` as loaded on `obj` (a new reference, None
// for none), or null when it is not loaded.
PyObject* loaded_single(py::handle obj, py::handle key) {
    PyObject* fields = ov::fields_cache(obj.ptr());
    if (!fields) return nullptr;
    PyObject* part = PyDict_GetItemWithError(fields, key.ptr());
    Py_XINCREF(part);
    Py_DECREF(fields);
    if (!part && PyErr_Occurred()) throw py::error_already_set();
    return part;
}

bool prepared(const py::list& objs) {
    for (py::handle obj : objs) {
        try {
            ov::prefetched_cache_made(obj);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_TypeError)) throw;
            return false;
        }
    }
    return true;
}

}  // namespace

// The walk reads what is loaded from the objects' own caches (a related
// manager or descriptor per row and relation cost more than the loading
// at a few hundred rows), and asks the framework only for the rows whose
// relation is not loaded yet.
void load_related(const py::list& rows, const py::list& lookups, ov::SetForm form) {
    py::handle Prefetch = ov::models("Prefetch");
    py::handle load = ov::models("prefetch_related_objects");
    if (!ov::fast_paths()) {
        load(rows, *lookups);
        return;
    }
    Relations relations;
    std::map<std::string, py::list> level;  // lookup prefix -> the rows it reaches, each once
    for (py::handle lookup : lookups) {
        const bool given = !py::isinstance<py::str>(lookup);
        std::string path = given ? ov::str(ov::orm::prefetch_through(lookup)) : ov::str(lookup);
        py::object queryset = given ? ov::orm::prefetch_queryset(lookup) : py::none();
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
            // Each object a step reads from gets an empty dict of prefetched
            // sets where it has none, as the framework's prefetch gives it;
            // one that takes no attributes ends the lookup there, as there.
            if (!prepared(objs)) break;
            py::list reached;
            std::unordered_set<PyObject*> seen;
            auto reach = [&](py::handle row) {
                if (!row.is_none() && seen.insert(row.ptr()).second) reached.append(row);
            };
            py::object step = end == path.size() ? queryset : py::object(py::none());
            py::list pending;
            for (py::handle obj : objs) {
                const Relation& r = relations.of(obj, name);
                if (r.kind == Relation::set) {
                    if (!ov::prefetched_rows(obj, name)) pending.append(obj);
                } else if (r.kind == Relation::single) {
                    py::object part = py::reinterpret_steal<py::object>(loaded_single(obj, r.key));
                    if (!part) pending.append(obj);
                } else {
                    pending.append(obj);
                }
            }
            if (py::len(pending) > 0) {
                const Relation& r = relations.of(pending[0], name);
                if (r.kind == Relation::set && ov::load_set(pending, name, step, form)) {
                } else if (r.kind == Relation::set && form == ov::SetForm::queryset) {
                    load(pending, step.is_none() ? py::object(name) : Prefetch(name, "queryset"_a = step));
                } else if (r.kind == Relation::set) {
                    load(pending, Prefetch(name, "queryset"_a = step, "to_attr"_a = kLoading));
                    for (py::handle obj : pending) {
                        py::object rows = obj.attr(kLoading);
                        py::delattr(obj, kLoading);
                        ov::prefetched_cache_made(obj)[name] = rows;
                    }
                } else {
                    load(pending, step.is_none() ? py::object(name) : Prefetch(name, "queryset"_a = step));
                }
            }
            for (py::handle obj : objs) {
                const Relation& r = relations.of(obj, name);
                if (r.kind == Relation::set) {
                    if (py::object loaded = ov::prefetched_rows(obj, name)) {
                        for (py::handle row : loaded) reach(row);
                    } else {
                        for (py::handle row : obj.attr(name).attr("all"_n)()) reach(row);
                    }
                } else if (r.kind == Relation::single) {
                    py::object part = py::reinterpret_steal<py::object>(loaded_single(obj, r.key));
                    reach(part ? part : loaded_part(obj, name));
                } else {
                    reach(loaded_part(obj, name));
                }
            }
            level[prefix] = reached;
            objs = reached;
        }
    }
}

namespace {

// The current bonds with their space, plan and bonder joined, as stored
// now, with the statement kept.
py::list current_bonds_joined(py::handle self) {
    return ov::kept_children("aggregator current bonds joined", self, "current_bonds", [](py::object bonds) {
        return bonds.attr("select_related"_n)("space__private_wan", "bonder");
    });
}

}  // namespace

py::list policy_rule_bonds(py::handle self, const py::list& more) {
    if (py::len(more) == 0) {
        py::list bonds = current_bonds_joined(self);
        load_as_lists(bonds, kRuleRelations, std::size(kRuleRelations));
        load_as_lists(ipv6_connected_ips(bonds), kIpv6ServiceSets, std::size(kIpv6ServiceSets));
        return bonds;
    }
    // Shared with the bond documents.
    py::list bonds = current_bonds_joined(self);
    py::list lookups(ov::str_tuple(kRuleRelations));
    for (py::handle lookup : more) lookups.append(lookup);
    load_related(bonds, lookups);
    return bonds;
}

void share_rule_bonders(const py::list& bonds, const py::list& rule_bonds) {
    if (!ov::fast_paths()) return;
    py::str key("bonder");
    py::dict by_id;
    for (py::handle bond : rule_bonds) by_id[bond.attr("id"_n)] = bond;
    for (py::handle bond : bonds) {
        py::dict fields = py::reinterpret_steal<py::dict>(ov::fields_cache(bond.ptr()));
        if (!fields || fields.contains(key)) continue;
        py::object id = bond.attr("id"_n);
        if (!by_id.contains(id)) continue;
        py::handle rule_bond = by_id[id];
        py::object bonder = py::reinterpret_steal<py::object>(loaded_single(rule_bond, key));
        if (!bonder || bonder.is_none() || !equal(bonder.attr("pk"_n), bond.attr("bonder_id"_n))) continue;
        fields[key] = bonder;
    }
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
