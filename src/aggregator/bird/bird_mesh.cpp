// The managed-mesh chunks of the aggregator's BIRD text: the two filters
// every mesh protocol uses, then one Babel protocol per managed-mesh space,
// over the aggregator's own interfaces in the space (when the mesh plan asks
// for them) and the mesh VXLAN interfaces towards the own and the other
// routing groups. Each chunk is worked out when the caller asks for it.
#include "bird/bird.hpp"
#include "fast_paths.hpp"
#include "orm/reused_sql.hpp"

namespace aggregator {

using namespace bird;

namespace {

constexpr long long kAsBase = 4200000000LL;

constexpr const char* kMeshFilters =
    "\nfilter mesh_import {\n        ospf_metric1 = babel_metric;\n        bgp_path.prepend(%(asn)s);\n"
    "        bgp_path.prepend(%(asn)s);\n        accept;\n}\nfilter mesh_export {\n"
    "        if defined(ospf_metric1) then\n                if ospf_metric1 >= 90 then\n"
    "                    babel_metric = ospf_metric1 - 70;\n                else\n"
    "                    babel_metric = ospf_metric1;\n        accept;\n}\n";

const char* const kKinds[] = {"vxlaninterface", "vlaninterface", "ethernetinterface", "spacevlaninterface",
                              "bridgeinterface"};

// Whether the aggregator `aggregator` (an id or a reference to the outer
// row's) is in `space`: a bond of the space runs on it, or one of its
// interfaces or routing protocols is in the space.
py::object tied_to_space(py::handle aggregator, py::handle space) {
    py::handle Q = ov::models("Q");
    py::handle Exists = ov::models("Exists");
    py::object get_model = global("apps").attr("get_model"_n);
    auto rows = [&](const char* app, const char* model) { return get_model(app, model).attr("_base_manager"_n); };
    py::object bonds = rows("ovcore", "Bond").attr("filter"_n)("current_aggregator_id"_a = aggregator, "space"_a = space);
    py::object interfaces = rows("ovcore", "Interface").attr("filter"_n)("node_id"_a = aggregator, "space"_a = space);
    py::object protocols =
        rows("dynamic_routing", "AggregatorProtocol").attr("filter"_n)("aggregator_id"_a = aggregator, "space"_a = space);
    return Q(Exists(bonds)).attr("__or__"_n)(Q(Exists(interfaces))).attr("__or__"_n)(Q(Exists(protocols)));
}

py::dict mesh_channel(const std::string& table) {
    return mapping({{"import", py::str("filter")},
                    {"import_filter", py::str("mesh_import")},
                    {"export", py::str("filter")},
                    {"export_filter", py::str("mesh_export")},
                    {"table", py::str(table)},
                    {"preference", py::int_(500)}});
}

class MeshChunks {
public:
    explicit MeshChunks(py::object self) : self_(std::move(self)) {}

    py::object next() {
        try {
            if (!started_) {
                started_ = true;
                py::dict values;
                values["asn"] = add(py::int_(kAsBase), self_.attr("id"_n));
                return py::str(kMeshFilters).attr("__mod__"_n)(values);
            }
            if (!spaces_) spaces_ = py::iter(managed_mesh_spaces(self_));
            while (true) {
                py::object space = py::reinterpret_steal<py::object>(PyIter_Next(spaces_.ptr()));
                if (!space) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    break;
                }
                py::object chunk = space_protocol(space);
                if (chunk) return chunk;
            }
        } catch (...) {
            // Like a generator, a sequence that failed is over.
            done_ = true;
            throw;
        }
        done_ = true;
        throw py::stop_iteration();
    }

    py::object guarded_next() {
        if (done_) throw py::stop_iteration();
        return next();
    }

private:
    py::object space_protocol(py::handle space) {
        py::object key = space.attr("key"_n);
        py::list entries;

        if (truthy(space.attr("private_wan"_n).attr("managed_mesh_include_aggregator_interfaces"_n))) {
            py::list names;
            py::object rows = self_.attr("interfaces"_n)
                                  .attr("filter"_n)("space"_a = space)
                                  .attr("order_by"_n)("id")
                                  .attr("select_related"_n)(*py::make_tuple(kKinds[0], kKinds[1], kKinds[2],
                                                                          kKinds[3], kKinds[4]));
            for (py::handle row : rows) names.append(row.attr("subclass"_n).attr("ifname"_n));
            if (py::len(names) > 0)
                entries.append(global("BabelInterface")("interfaces"_a = names, "type"_a = "wired", "rxcost"_a = 80));
        }

        // The two questions, as query sets.
        auto questions = [](const py::object& group, const py::object& aggregator, const py::object& space) {
            py::object own_group = aggregator_cls.get()
                                       .attr("objects"_n)
                                       .attr("filter"_n)("routing_group_id"_a = group)
                                       .attr("exclude"_n)("id"_a = aggregator)
                                       .attr("filter"_n)(tied_to_space(ov::models("OuterRef")("pk"), space));
            py::object members = aggregator_cls.get()
                                     .attr("_base_manager"_n)
                                     .attr("filter"_n)("routing_group_id"_a = ov::models("OuterRef")("pk"))
                                     .attr("filter"_n)(tied_to_space(ov::models("OuterRef")("pk"), space));
            py::object other_groups = global("apps")
                                          .attr("get_model"_n)("ovcore.RoutingGroup")
                                          .attr("objects"_n)
                                          .attr("exclude"_n)("id"_a = group)
                                          .attr("filter"_n)(ov::models("Exists")(members));
            return std::make_pair(own_group, other_groups);
        };
        py::tuple peers;
        if (ov::fast_paths()) {
            // Each tie is probed for each aggregator through its own index:
            // the same rows as a test against every aggregator of the space,
            // which reads all of the space's bonds on every build. Both
            // questions go in one statement, put together once (see
            // reused_sql.hpp).
            py::list answers = ov::reused_rows(
                "aggregator mesh peers", aggregator_cls.get(),
                {self_.attr("routing_group_id"_n), self_.attr("id"_n), space.attr("id"_n)},
                [&](const std::vector<py::object>& ids, py::handle alias) {
                    auto [own_group, other_groups] = questions(ids[0], ids[1], ids[2]);
                    return ov::select_all({ov::exists_of(own_group, alias), ov::exists_of(other_groups, alias)});
                });
            peers = answers[0];
        } else {
            auto [own_group, other_groups] =
                questions(self_.attr("routing_group_id"_n), self_.attr("id"_n), space.attr("id"_n));
            peers = py::make_tuple(own_group.attr("exists"_n)(), other_groups.attr("exists"_n)());
        }
        if (truthy(peers[0]))
            entries.append(global("BabelInterface")("interfaces"_a = ov::list(py::str("msh-{}-int").format(key)),
                                                    "type"_a = "wired"));
        if (truthy(peers[1]))
            entries.append(global("BabelInterface")("interfaces"_a = ov::list(py::str("msh-{}-ext").format(key)),
                                                    "type"_a = "wireless"));

        if (py::len(entries) == 0) return py::object();

        std::string table = space_table_base(space.attr("id"_n));
        py::object value = global("AggregatorProtocol")();
        value.attr("protocol_name"_n) = py::str("mesh_{}").format(key);
        value.attr("ipv4"_n) = mesh_channel(table + "ipv4");
        value.attr("ipv6"_n) = mesh_channel(table + "ipv6");
        value.attr("vrf"_n) = py::str("vrf-{}").format(key);
        value.attr("protocol"_n) = "babel";
        value.attr("babel"_n) = global("Babel")("interfaces"_a = entries);
        return render_protocol(ov::name("builtins", "dict")(value));
    }

    py::object self_;
    py::object spaces_;
    bool started_ = false;
    bool done_ = false;
};

}  // namespace

namespace bird {

void define_mesh_types(py::module_& m) {
    py::class_<MeshChunks>(m, "ManagedMeshChunks", py::module_local(),
                           "The managed-mesh chunks of an aggregator's BIRD text, worked out as read.")
        .def("__iter__", &ov::iterator_itself, "Return the iterator itself.")
        .def("__next__", &MeshChunks::guarded_next,
             "Return the next chunk of BIRD text, worked out now; StopIteration at the end.");
}

}  // namespace bird

py::object get_managed_mesh_bird_configurations(py::handle self) {
    return py::cast(MeshChunks(py::reinterpret_borrow<py::object>(self)));
}

}  // namespace aggregator
