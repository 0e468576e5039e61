// PrivateWANReferencesManager: aggregators with everything their private WAN
// configuration reads, loaded one query per relation level for all of them.
#include "aggregator.hpp"
#include "fast_paths.hpp"
#include "orm/reused_sql.hpp"
#include "orm/orm.hpp"

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

namespace aggregator {

namespace {

ov::Ref queryset_cls;

constexpr const char* kPrefetches[] = {
    "aggregatorfilter_set",
    "aggregatorprotocol_set__space__private_wan",
    "routing_group__privatewanrouters",
    "interfaces__space",
    "interfaces__ethernetinterface",
    "interfaces__vxlaninterface",
    "interfaces__vlaninterface",
    "interfaces__bridgeinterface",
    "interfaces__spacevlaninterface",
    "spacevlaninterface_set__space",
    "space__private_wan",
    "current_bonds__connectedip_set__interface__ethernetinterface",
    "current_bonds__connectedip_set__interface__vlaninterface__ethernetinterface",
    "current_bonds__connectedip_set__dhcpv6nontemporaryaddressservice_set",
    "current_bonds__connectedip_set__dhcpv6prefixdelegationservice_set",
    "current_bonds__connectedip_set__routeradvertisementservice_set",
    "current_bonds__connectedip_set__outboundgateway__routinggroupoutboundgatewayassignment_set",
    "current_bonds__connectedip_set__outboundgateway6__routinggroupoutboundgatewayassignment_set",
    "current_bonds__connectedip_set__cpenatip_set",
    "current_bonds__cpenatip_set__connectedip",
    "current_bonds__route_set__outboundgateway__routinggroupoutboundgatewayassignment_set",
    "current_bonds__route_set__outboundgateway6__routinggroupoutboundgatewayassignment_set",
    "current_bonds__space__private_wan",
    "current_bonds__flow_collectors",
    "current_bonds__leg_set__interfaceleg",
    "current_bonds__leg_set__mobilebroadbandleg",
};

py::object get_queryset(py::handle self) {
    py::tuple lookups = ov::str_tuple(kPrefetches);
    py::object qs = ov::super_attr(manager_cls, self, "get_queryset")();
    return qs.attr("prefetch_related"_n)(*lookups);
}

// The rows the lookups name, with fewer statements and less work per row:
// the sets (the aggregators' and their bonds' and connected IPs') are read
// first, with the one-valued steps after them joined (an interface's space
// and kind, a bond's space and plan, a connected IP's interface and
// gateways, a leg's kinds) instead of a statement each; the lookups are then
// walked from the rows these reached, loading only what is not loaded yet.
// Each set is read with a statement kept once per process (reused_sql.hpp)
// where it can be and left as the framework's prefetch leaves a set, and the
// objects hold the same rows. Lookups a caller added after these are loaded
// after them; any other set is loaded as the framework does.
struct SetStep {
    const char* path;  // the lookup of the set
    std::vector<const char*> joined;
};

const SetStep kSetSteps[] = {
    {"aggregatorprotocol_set", {"space__private_wan"}},
    {"interfaces",
     {"space", "ethernetinterface", "vxlaninterface", "vlaninterface", "bridgeinterface", "spacevlaninterface"}},
    {"spacevlaninterface_set", {"space"}},
    {"current_bonds", {"space__private_wan"}},
    {"current_bonds__connectedip_set",
     {"interface__ethernetinterface", "interface__vlaninterface", "outboundgateway", "outboundgateway6"}},
    {"current_bonds__cpenatip_set", {"connectedip"}},
    {"current_bonds__route_set", {"outboundgateway", "outboundgateway6"}},
    {"current_bonds__leg_set", {"interfaceleg", "mobilebroadbandleg"}},
};

// The lookups are the manager's own, with nothing after them but further
// lookups by name: a Prefetch of the caller's (a narrowed set above all)
// goes to the framework, which takes it or refuses it as it does for any
// manager.
bool ours_then_names(const py::tuple& lookups) {
    if (py::len(lookups) < std::size(kPrefetches)) return false;
    for (size_t i = 0; i < std::size(kPrefetches); ++i) {
        if (!py::isinstance<py::str>(lookups[i]) || lookups[i].cast<std::string>() != kPrefetches[i]) return false;
    }
    for (size_t i = std::size(kPrefetches); i < py::len(lookups); ++i) {
        if (!py::isinstance<py::str>(lookups[i])) return false;
    }
    return true;
}

// The joined set steps, then the manager's own lookups.
py::list planned_lookups() {
    py::list plan;
    py::object get_model = global("apps").attr("get_model"_n);
    for (const SetStep& step : kSetSteps) {
        const std::string path = step.path;
        const size_t last = path.rfind("__");
        py::object owner = get_model(last == std::string::npos ? "ovnode.Aggregator" : "ovcore.Bond");
        const std::string accessor = last == std::string::npos ? path : path.substr(last + 2);
        py::list joined;
        for (const char* part : step.joined) joined.append(part);
        py::object rows = ov::orm::descriptor_rel(owner.attr(accessor.c_str()))
                              .attr("related_model"_n)
                              .attr("_default_manager"_n)
                              .attr("select_related"_n)(*joined);
        plan.append(ov::models("Prefetch")(path, "queryset"_a = rows));
    }
    for (const char* lookup : kPrefetches) plan.append(lookup);
    return plan;
}

// The rows the lookup `path` of set steps reaches from `rows`, in order.
py::list rows_along(const py::list& rows, const std::string& path) {
    py::list objs = rows;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find("__", start);
        if (end == std::string::npos) end = path.size();
        py::str name(path.substr(start, end - start));
        start = end + 2;
        py::list reached;
        for (py::handle obj : objs) {
            if (py::object loaded = ov::prefetched_rows(obj, name)) {
                for (py::handle row : loaded) reached.append(row);
            }
        }
        objs = reached;
    }
    return objs;
}

// Empties the loaded-relation caches of `obj` and of what was joined onto
// it, each object once.
void unlink_joined(py::handle obj) {
    std::vector<py::object> pending{py::reinterpret_borrow<py::object>(obj)};
    std::unordered_set<PyObject*> seen;
    while (!pending.empty()) {
        py::object next = std::move(pending.back());
        pending.pop_back();
        if (next.is_none() || !seen.insert(next.ptr()).second) continue;
        py::dict fields = py::reinterpret_steal<py::dict>(ov::fields_cache(next.ptr()));
        if (!fields) continue;
        for (auto item : fields) pending.push_back(py::reinterpret_borrow<py::object>(item.second));
        PyDict_Clear(fields.ptr());
    }
}

// The framework's prefetch reads each one-valued step of a lookup with one
// statement for all the rows of the level before it, so rows that name the
// same related row share its one instance; the joins give each row its own.
// Every joined part is replaced here by the first instance of its row met
// at the same step of the same set, with what was joined onto that one.
// (A forward key's or one-to-one part's cache name is the step's own name.)
void share_joined_parts(const py::list& aggregators) {
    for (const SetStep& step : kSetSteps) {
        std::map<std::string, py::dict> first_of;  // joined prefix -> pk -> instance
        py::list rows = rows_along(aggregators, step.path);
        for (const char* joined : step.joined) {
            const std::string chain = joined;
            for (py::handle row : rows) {
                py::object obj = py::reinterpret_borrow<py::object>(row);
                size_t start = 0;
                while (start <= chain.size()) {
                    size_t end = chain.find("__", start);
                    if (end == std::string::npos) end = chain.size();
                    py::str name(chain.substr(start, end - start));
                    const std::string prefix = chain.substr(0, end);
                    start = end + 2;
                    py::dict fields = py::reinterpret_steal<py::dict>(ov::fields_cache(obj.ptr()));
                    if (!fields || !fields.contains(name)) break;
                    py::object part = fields[name];
                    if (part.is_none()) break;
                    py::dict& seen = first_of[prefix];
                    py::object pk = part.attr("pk"_n);
                    py::object first = seen.attr("setdefault"_n)(pk, part);
                    if (!first.is(part)) {
                        fields[name] = first;
                        // The row's own copy is nobody's now; what was
                        // joined onto it points back at it (a one-to-one
                        // part's reverse entry), so it would be left for
                        // the cycle collector.
                        unlink_joined(part);
                        break;
                    }
                    obj = part;
                }
            }
        }
    }
}

py::object planned_prefetch(py::handle self) {
    py::tuple lookups = py::tuple(ov::orm::prefetch_related_lookups(self));
    // Plain aggregator rows with the manager's own lookups only; values,
    // other shapes and the caller's own Prefetch objects load as the
    // framework loads them for any manager.
    if (!ov::fast_paths() || !ours_then_names(lookups) || !ov::plain_model_rows(self, true))
        return ov::orm::framework_prefetch(queryset_cls, self);
    py::list aggregators(ov::orm::result_cache(self));
    if (py::len(aggregators) > 0) {
        // The sets first, with their parts shared as the framework's
        // prefetch shares them, then the lookups from the shared parts.
        py::list plan = planned_lookups();
        py::list sets, lookups_after;
        for (size_t i = 0; i < py::len(plan); ++i) (i < std::size(kSetSteps) ? sets : lookups_after).append(plan[i]);
        load_related(aggregators, sets, ov::SetForm::queryset);
        share_joined_parts(aggregators);
        load_related(aggregators, lookups_after, ov::SetForm::queryset);
    }
    py::list rest;
    for (size_t i = std::size(kPrefetches); i < py::len(lookups); ++i) rest.append(lookups[i]);
    if (py::len(rest) > 0) ov::models("prefetch_related_objects")(aggregators, *rest);
    ov::orm::mark_prefetch_done(self);
    return py::none();
}

}  // namespace

void define_manager(py::module_& m) {
    py::dict ns;
    ns["__doc__"] = "\n    This manager prefetches a bunch of models needed to build a private WAN configuration.\n    ";
    ns["get_queryset"] = ov::method<&get_queryset>(
        m, "get_queryset", "(self, /)",
        "Return the aggregators with every related row their private WAN configuration reads prefetched.");
    py::dict qs_ns;
    qs_ns["__doc__"] = py::str("Query set whose aggregators' related rows are loaded with fewer statements.");
    qs_ns[ov::orm::prefetch_hook] =
        ov::method<&planned_prefetch>(m, ov::orm::prefetch_hook, "(self, /)",
                                      "Load the related rows of the fetched aggregators.");
    py::object qs_cls =
        ov::make_class(m, "PrivateWANReferencesQuerySet", py::make_tuple(ov::models("QuerySet")), qs_ns);
    m.attr("PrivateWANReferencesQuerySet"_n) = qs_cls;
    queryset_cls.set(qs_cls);
    ov::orm::set_queryset_class(ns, qs_cls);
    py::object cls = ov::make_class(m, "PrivateWANReferencesManager", py::make_tuple(ov::models("Manager")), ns);
    // Migrations and Manager.deconstruct() find a manager by module and name.
    m.attr("PrivateWANReferencesManager"_n) = cls;
    manager_cls.set(cls);
}

}  // namespace aggregator
