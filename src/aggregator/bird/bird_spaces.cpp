// The private-WAN chunks of the aggregator's BIRD text: the preamble, the
// kernel tables and protocols of each private WAN space, the sessions with
// the space's bonds, the protocols of managed-mesh spaces bound to the
// aggregator's space VLAN interface, and the sessions with the routing
// group's private WAN routers. They are produced one by one as the caller
// asks for them.
#include <deque>
#include <functional>

#include "bird/bird.hpp"
#include "fast_paths.hpp"
#include "orm/reused_sql.hpp"
#include "orm/orm.hpp"

namespace aggregator {

using namespace bird;

namespace {

// Link addresses stay out of BGP, and the kernel's unreachable defaults
// (metric 65535) out of the space tables.
constexpr const char* kPreamble = OV_BIRD_BGP_OUT_FILTER R"(filter ignore_default_unreachable {
        if krt_metric = 65535 then {
                reject;
        }
        accept;
}
)";

const char* const kFamilies[] = {"ipv4", "ipv6"};

py::object kernel_protocol(py::handle space, const std::string& family, const std::string& table_base) {
    py::dict channel = mapping({{"import", py::str("filter ignore_default_unreachable")},
                                {"export", py::str("all")},
                                {"preference", py::int_(1000)},
                                {"table", py::str(table_base + family)}});
    py::dict kernel = mapping({{"learn", py::bool_(true)},
                               {"scan_time", py::int_(10)},
                               {"kernel_table", add(py::int_(8192), space.attr("id"_n))}});
    py::dict value = mapping({{"protocol", py::str("kernel")},
                              {"protocol_name", py::str("pw_{}_{}").format(space.attr("key"_n), family)},
                              {"enabled", py::bool_(true)},
                              {"router_id", py::none()},
                              {"debug", py::str("off")}});
    value[family.c_str()] = channel;
    value["kernel"] = kernel;
    return value;
}

py::object item(py::handle sequence, size_t i) { return sequence[py::int_(i)]; }

// The family of a BGP space protocol's neighbour. A neighbour given only
// as a range (which the host does not store for a space's protocols) takes
// the range's family, as the firewall rules of the space do.
int neighbour_family(py::handle neighbor) {
    py::object ip = neighbor.attr("ip"_n);
    if (!ip.is_none()) return global("ip_address")(ip).attr("version"_n).cast<int>();
    py::object range = neighbor.attr("range"_n);
    if (range.is_none()) throw py::value_error("a BGP protocol of a space needs its neighbour's address");
    return global("ip_network")(range).attr("version"_n).cast<int>();
}

// Binds the value of a space's protocol row to the aggregator's space VLAN
// interface and gives the families it runs in; false when the protocol has
// no place on this interface.
bool adapt(py::handle row, py::handle value, py::handle interface, std::vector<std::string>& families) {
    py::str ifname(interface.attr("ifname"_n));
    py::object kind = value.attr("protocol"_n);
    if (equal(kind, py::str("babel"))) {
        families = {"ipv4", "ipv6"};
        py::object entries = value.attr("babel"_n).attr("interfaces"_n);
        size_t n = py::len(row.attr("babel"_n).attr("interfaces"_n));
        for (size_t i = 0; i < n; ++i) item(entries, i).attr("interfaces"_n) = ov::list(ifname);
    } else if (equal(kind, py::str("ospf"))) {
        py::object ospf = value.attr("ospf"_n);
        families = {equal(ospf.attr("channel"_n), py::int_(4)) ? "ipv4" : "ipv6"};
        py::object row_areas = row.attr("ospf"_n).attr("areas"_n);
        size_t areas = py::len(row_areas);
        for (size_t a = 0; a < areas; ++a) {
            py::object entries = item(ospf.attr("areas"_n), a).attr("interfaces"_n);
            size_t n = py::len(item(row_areas, a).attr("interfaces"_n));
            for (size_t e = 0; e < n; ++e) item(entries, e).attr("interfaces"_n) = ov::list(ifname);
        }
    } else if (equal(kind, py::str("bgp"))) {
        families = {"ipv4", "ipv6"};
        py::object bgp = value.attr("bgp"_n);
        bool v4 = neighbour_family(bgp.attr("neighbor"_n)) == 4;
        py::object address = interface.attr(v4 ? "space_ipv4_address" : "space_ipv6_address");
        if (address.is_none()) return false;
        bgp.attr("local"_n).attr("ip"_n) = global("ip_interface")(py::str(address)).attr("ip"_n);
    } else if (equal(kind, py::str("static"))) {
        py::object routes = value.attr("static"_n).attr("routes"_n);
        if (py::len(routes) > 0) {
            py::object net = global("ip_network")(item(routes, 0).attr("network"_n));
            families = {equal(net.attr("version"_n), py::int_(4)) ? "ipv4" : "ipv6"};
        }
        for (py::handle route : routes)
            if (equal(route.attr("destination"_n), py::str("interface"))) route.attr("interface"_n) = ifname;
    }
    return true;
}

class PrivateWanChunks;
// One step of the walk: a chunk, or a null object when the step only
// planned the steps that follow it.
using Step = std::function<py::object(PrivateWanChunks&)>;

class PrivateWanChunks {
public:
    explicit PrivateWanChunks(py::object self) : self_(std::move(self)) {
        steps_.push_back([](PrivateWanChunks&) -> py::object { return py::str(kPreamble); });
        steps_.push_back([](PrivateWanChunks& w) { return w.load(); });
    }

    py::object next() {
        try {
            while (!steps_.empty()) {
                Step step = std::move(steps_.front());
                steps_.pop_front();
                py::object chunk = step(*this);
                if (chunk) return chunk;
            }
        } catch (...) {
            // Like a generator, a walk that failed is over.
            steps_.clear();
            throw;
        }
        throw py::stop_iteration();
    }

private:
    void then(std::vector<Step> steps) {
        steps_.insert(steps_.begin(), std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end()));
    }

    // The routing group's protocols of each space (`filtered_protocols`,
    // each with its space on it, as the framework's prefetch leaves them),
    // with one statement kept for all spaces (reused_sql.hpp). False, with
    // nothing done, without a routing group.
    bool protocols_by_kept_statement(const py::list& spaces) {
        py::object group = self_.attr("routing_group_id"_n);
        if (!ov::fast_paths() || !PyLong_CheckExact(group.ptr())) return false;
        py::list space_ids;
        py::dict by_id, sets;
        for (py::handle space : spaces) {
            py::object id = space.attr("id"_n);
            space_ids.append(id);
            by_id[id] = space;
            sets[id] = py::list();
        }
        py::object protocol = global("apps").attr("get_model"_n)("dynamic_routing", "SpaceProtocol");
        py::object alias = ov::name("django.db", "router").attr("db_for_read"_n)(protocol, "instance"_a = spaces[0]);
        py::list rows = ov::reused_instances(
            "routing group protocols of spaces", alias, {group, space_ids}, [&](const std::vector<py::object>& ids) {
                return routing_group_space_protocols_of(ids[0])
                    .attr("select_related"_n)("ipv4_import_filter", "ipv4_export_filter", "ipv6_import_filter",
                                              "ipv6_export_filter")
                    .attr("filter"_n)(ov::any_of_ids(alias, protocol, "space", ids[1]));
            });
        for (py::handle row : rows) {
            py::object space_id = row.attr("space_id"_n);
            if (!by_id.contains(space_id)) continue;
            py::setattr(row, "space", by_id[space_id]);
            sets[space_id].cast<py::list>().append(row);
        }
        for (py::handle space : spaces) py::setattr(space, "filtered_protocols", sets[space.attr("id"_n)]);
        return true;
    }

    py::object load() {
        // A set: every bond of every space is tested against it.
        current_bonds_ = BuildReads::remembered(self_, &BuildReads::current_bond_ids, [&]() -> py::object {
            return py::set(self_.attr("current_bonds"_n).attr("values_list"_n)("id", "flat"_a = true));
        });

        auto protocol_lookup = [&]() {
            py::object protocols = routing_group_space_protocols(self_).attr("select_related"_n)(
                "ipv4_import_filter", "ipv4_export_filter", "ipv6_import_filter", "ipv6_export_filter");
            return global("Prefetch")("spaceprotocol_set", "queryset"_a = protocols, "to_attr"_a = "filtered_protocols");
        };
        BuildReads* reads = BuildReads::of(self_);
        // Only the bonds running here take part; the others of a space are
        // many and are skipped anyway. A build has read them already; else
        // they come with the spaces, with the columns their sessions read.
        const bool bonds_read = reads && reads->current_bonds;
        py::list lookups;
        if (!bonds_read) {
            lookups.append(global("Prefetch")(
                "bonds", "queryset"_a = global("apps")
                                            .attr("get_model"_n)("ovcore", "Bond")
                                            .attr("objects"_n)
                                            .attr("filter"_n)("current_aggregator_id"_a = self_.attr("id"_n))
                                            .attr("only"_n)("id", "space", "tunnel_subnet", "current_aggregator")));
        }
        // Unless a build read the ids already, the spaces come in the
        // statement that finds them, and their ids are those rows'.
        const bool ids_read = reads && reads->active_space_ids;
        py::list rows;
        if (!ids_read && ov::fast_paths() && ov::class_member_is(self_, "active_spaces", own_active_spaces.get())) {
            // With the statement kept (reused_sql.hpp), and their related
            // rows loaded after.
            py::object alias = ov::name("django.db", "router").attr("db_for_read"_n)(global("Space"));
            rows = ov::reused_instances("aggregator active spaces", alias, {self_.attr("id"_n)},
                                        [](const std::vector<py::object>& ids) {
                                            return active_spaces_of(ids[0]).attr("select_related"_n)("private_wan");
                                        });
            if (py::len(rows) > 0) {
                if (!protocols_by_kept_statement(rows)) lookups.append(protocol_lookup());
                if (!ov::load_set(rows, py::str("spacefilter_set"), py::none(), ov::SetForm::queryset))
                    lookups.append("spacefilter_set");
                if (py::len(lookups) > 0) ov::models("prefetch_related_objects")(rows, *lookups);
            }
        } else {
            py::object found = ids_read ? global("Space").attr("objects"_n).attr("filter"_n)(
                                              "id__in"_a = self_.attr("active_space_ids"_n))
                                        : self_.attr("active_spaces"_n);
            lookups.insert(0, protocol_lookup());
            lookups.insert(1, py::str("spacefilter_set"));
            rows = py::list(found.attr("select_related"_n)("private_wan").attr("prefetch_related"_n)(*lookups));
        }
        if (reads && !ids_read) {
            py::set ids;
            for (py::handle space : rows) ids.add(space.attr("id"_n));
            reads->active_space_ids = ids;
        }
        if (bonds_read) {
            py::dict by_space;
            for (py::handle space : rows) by_space[space.attr("id"_n)] = py::list();
            for (py::handle bond : reads->current_bonds) {
                py::object space_id = bond.attr("space_id"_n);
                if (by_space.contains(space_id)) by_space[space_id].cast<py::list>().append(bond);
            }
            for (py::handle space : rows) {
                ov::prefetched_cache_made(space)["bonds"] = by_space[space.attr("id"_n)];
            }
        }
        if (reads) reads->active_spaces = rows;
        std::vector<Step> steps;
        for (py::handle space : rows) {
            py::object s = py::reinterpret_borrow<py::object>(space);
            steps.push_back([s](PrivateWanChunks& w) { return w.enter_space(s); });
        }
        steps.push_back([](PrivateWanChunks& w) { return w.routers(); });
        then(std::move(steps));
        return py::object();
    }

    py::object enter_space(py::object space) {
        std::string base = space_table_base(space.attr("id"_n));
        if (!truthy(space.attr("private_wan"_n).attr("enabled"_n))) return py::object();
        std::vector<Step> steps;
        for (const char* f : kFamilies) {
            std::string family = f;
            steps.push_back([family, base](PrivateWanChunks& w) -> py::object {
                w.tables_.add(base + family);
                return py::str(declaration(family, base + family));
            });
            steps.push_back([space, family, base](PrivateWanChunks&) {
                return render_protocol(kernel_protocol(space, family, base));
            });
        }
        steps.push_back([space](PrivateWanChunks& w) {
            return w.self_.attr("get_bond_bird_configuration"_n)(space, w.current_bonds_);
        });
        steps.push_back([space](PrivateWanChunks& w) { return w.managed_mesh(space); });
        then(std::move(steps));
        return py::object();
    }

    py::object managed_mesh(py::object space) {
        if (!equal(space.attr("private_wan"_n).attr("mode"_n), global("MeshPlan").attr("MODES"_n).attr("managed_mesh"_n)))
            return py::object();
        py::object interface;
        // Read once, at the first managed-mesh space, for all of them.
        if (!space_vlan_interfaces_) space_vlan_interfaces_ = py::list(self_.attr("spacevlaninterface_set"_n).attr("all"_n)());
        for (py::handle candidate : space_vlan_interfaces_) {
            if (equal(candidate.attr("space_id"_n), space.attr("id"_n))) {
                interface = py::reinterpret_borrow<py::object>(candidate);
                break;
            }
        }
        if (!interface) return py::object();
        std::vector<Step> steps;
        py::object filter_value = global("SpaceFilter");
        for (py::handle row : space.attr("spacefilter_set"_n).attr("all"_n)()) {
            py::object r = py::reinterpret_borrow<py::object>(row);
            steps.push_back([r, filter_value](PrivateWanChunks&) { return render_filter(filter_value(r)); });
        }
        for (py::handle row : space.attr("filtered_protocols"_n)) {
            py::object r = py::reinterpret_borrow<py::object>(row);
            steps.push_back([r, space, interface](PrivateWanChunks& w) { return w.space_protocol(r, space, interface); });
        }
        then(std::move(steps));
        return py::object();
    }

    py::object space_protocol(py::object row, py::object space, py::object interface) {
        py::object value = global("AggregatorProtocol")(row);
        value.attr("protocol_name"_n) = py::str("space_{}_{}").format(space.attr("key"_n), row.attr("id"_n));
        std::vector<std::string> families;
        if (!adapt(row, value, interface, families)) return py::object();
        value.attr("vrf"_n) = py::str("vrf-{}").format(space.attr("key"_n));
        for (const std::string& family : families) value.attr(family.c_str()) = ov::bird_row_channel(row, family);

        py::object plain = ov::name("builtins", "dict")(value);
        std::string declarations = tables_.declare_missing(plain, families);
        if (declarations.empty()) return render_protocol(plain);
        then({[plain](PrivateWanChunks&) { return render_protocol(plain); }});
        return py::str(declarations);
    }

    py::object routers() {
        std::vector<Step> steps;
        for (py::handle router : group_routers(self_)) {
            if (!truthy(router.attr("enabled"_n))) continue;
            py::object r = py::reinterpret_borrow<py::object>(router);
            steps.push_back(
                [r](PrivateWanChunks& w) { return w.self_.attr("get_pwr_private_wan_bird_configuration"_n)(r); });
        }
        then(std::move(steps));
        return py::object();
    }

    py::object self_;
    py::object space_vlan_interfaces_;
    py::object current_bonds_;
    std::deque<Step> steps_;
    Tables tables_;
};

}  // namespace

namespace bird {

void define_bird_types(py::module_& m) {
    py::class_<PrivateWanChunks>(m, "PrivateWanChunks", py::module_local(),
                                 "The private-WAN chunks of an aggregator's BIRD text, worked out as read.")
        .def("__iter__", &ov::iterator_itself, "Return the iterator itself.")
        .def("__next__", &PrivateWanChunks::next,
             "Return the next chunk of BIRD text, worked out now; StopIteration at the end.");
}

}  // namespace bird

py::object get_private_wan_bird_configuration(py::handle self) {
    return py::cast(PrivateWanChunks(py::reinterpret_borrow<py::object>(self)));
}

}  // namespace aggregator
