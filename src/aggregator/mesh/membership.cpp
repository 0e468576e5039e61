// Managed-mesh membership: the managed-mesh spaces an aggregator configures
// and the aggregators of one routing group that mesh in one space, both as
// lazy queries, and the aggregator's mesh interface address in a space.
#include "bird/bird.hpp"

namespace aggregator {

using bird::add;

namespace {

// Needs a 64-bit type, as the value is above 2147483647, the largest signed 32-bit integer.
constexpr long long kMeshBase = 4026531840LL;  // 240.0.0.0

py::object model(const char* label) { return global("apps").attr("get_model"_n)(label); }

// Makes a Q with a single condition from a lookup name held in a string, by expanding a one-entry
// dict into keyword arguments.
py::object Q1(const char* lookup, py::handle value) {
    py::dict d;
    d[lookup] = value;
    return global("Q")(**d);
}


}  // namespace

// Takes the bare id, so a caller needs no aggregator object. A space counts through a bond
// currently on the aggregator, an interface or a protocol; a secondary bond alone does not count
// here, though it does in the routing-group query below.
py::object managed_mesh_spaces_of(py::handle id) {
    py::object Space = model("ovcore.Space");
    py::object tie = ov::any_of_related(Space, {Q1("bonds__current_aggregator_id", id), Q1("interface__node_id", id),
                                                Q1("aggregatorprotocol__aggregator_id", id)});
    // distinct() lists a space once however many ties it has, and select_related loads the plan in
    // the same query, so reading private_wan later costs no further one.
    return Space.attr("objects"_n)
        .attr("filter"_n)("private_wan__enabled"_a = true,
                        "private_wan__mode"_a = model("ovcore.MeshPlan").attr("MODES"_n).attr("managed_mesh"_n))
        .attr("filter"_n)(tie)
        .attr("distinct"_n)()
        .attr("select_related"_n)("private_wan");
}

py::object get_managed_mesh_spaces(py::handle self) { return managed_mesh_spaces_of(self.attr("id"_n)); }

const ov::MemberSignature get_managed_mesh_aggregators_in_routing_group_sig{
    "get_managed_mesh_aggregators_in_routing_group", {"self", "/", "routing_group", "space"}};

// Yields (id, ip) tuples, not models, and leaves out the asking aggregator. The plan's mode and
// enabled flag are not tested, so choosing a managed-mesh space is up to the caller.
py::object get_managed_mesh_aggregators_in_routing_group(py::handle self, py::args args, py::kwargs kwargs) {
    auto bound = get_managed_mesh_aggregators_in_routing_group_sig.bind(args, kwargs);
    const py::object& routing_group = bound[0];
    const py::object& space = bound[1];
    // One tie is enough. The last one goes through the space's plan, so a gateway aggregator
    // counts even without a bond, interface or protocol in the space.
    py::object tie = ov::any_of_related(
        aggregator_cls.get(), {Q1("bond__space", space), Q1("secondary_bonds__space", space),
                               Q1("interfaces__space", space), Q1("aggregatorprotocol__space", space),
                               Q1("managedmeshgatewayaggregator__mesh_plan", space.attr("private_wan"_n))});
    return aggregator_cls.get()
        .attr("objects"_n)
        .attr("filter"_n)("routing_group"_a = routing_group)
        .attr("filter"_n)(tie)
        .attr("exclude"_n)("id"_a = self.attr("id"_n))
        .attr("distinct"_n)()
        .attr("values_list"_n)("id", "ip");
}

const ov::MemberSignature get_mesh_ip_address_sig{"get_mesh_ip_address", {"self", "/", "space_id"}};

py::object get_mesh_ip_address(py::handle self, py::args args, py::kwargs kwargs) {
    auto bound = get_mesh_ip_address_sig.bind(args, kwargs);
    // Done on Python integers, which do not wrap: space 4096 gives 4294967296 or more, and this
    // reaches the address constructor as it is.
    py::object offset = add(py::int_(kMeshBase), ov::name("operator", "lshift")(bound[0], py::int_(16)));
    py::object address = add(offset, self.attr("id"_n));
    // IPv4 only: a sum beyond 255.255.255.255 is an error, not an IPv6 address.
    return ov::name("ipaddress", "IPv4Interface")(py::make_tuple(address, 4));
}

}  // namespace aggregator
