// Class methods of Aggregator connected to the allocation signals: they keep
// the aggregators' allocation references from pointing at allocations that
// go away, and allocate aggregators that a new routing-group allocation
// covers. Clearing is a bulk update: no save-time work is wanted for it.
#include "aggregator.hpp"

namespace aggregator {

namespace {

void clear_references(py::object aggregators) {
    aggregators.attr("update"_n)("_allocation"_a = py::none(), "_delegation"_a = py::none());
}

py::object instance_of(const ov::Signature& signature, const py::args& args, const py::kwargs& kwargs) {
    return signature.bind(args, kwargs)[1];
}

const ov::MemberSignature check_losing_allocation_sig{"_check_losing_allocation",
                                                      {"cls", "sender", "instance", "**kwargs"}};
const ov::MemberSignature check_losing_delegation_sig{"_check_losing_delegation",
                                                      {"cls", "sender", "instance", "**kwargs"}};
const ov::MemberSignature check_losing_routing_group_allocation_sig{"_check_losing_routing_group_allocation",
                                                                    {"cls", "sender", "instance", "**kwargs"}};

}  // namespace

py::object check_losing_allocation(py::handle cls, py::args args, py::kwargs kwargs) {
    py::object instance = instance_of(check_losing_allocation_sig, args, kwargs);
    clear_references(cls.attr("objects"_n).attr("filter"_n)("_allocation"_a = instance));
    return py::none();
}

py::object check_losing_delegation(py::handle cls, py::args args, py::kwargs kwargs) {
    py::object instance = instance_of(check_losing_delegation_sig, args, kwargs);
    clear_references(cls.attr("objects"_n).attr("filter"_n)("_delegation"_a = instance));
    return py::none();
}

py::object check_losing_routing_group_allocation(py::handle cls, py::args args, py::kwargs kwargs) {
    py::object instance = instance_of(check_losing_routing_group_allocation_sig, args, kwargs);
    // By id only: when the assignment goes with its allocation or routing
    // group, those rows may already be gone.
    py::object routing_group_id = instance.attr("routing_group_id"_n);
    if (routing_group_id.is_none()) return py::none();
    clear_references(cls.attr("objects"_n).attr("filter"_n)("routing_group_id"_a = routing_group_id,
                                                        "_allocation_id"_a = instance.attr("ip_allocation_id"_n)));
    return py::none();
}

const ov::MemberSignature check_gaining_routing_group_allocation_sig{
    "_check_gaining_routing_group_allocation", {"cls", "sender", "instance", "created", "raw", "**kwargs"}};

py::object check_gaining_routing_group_allocation(py::handle cls, py::args args, py::kwargs kwargs) {
    auto bound = check_gaining_routing_group_allocation_sig.bind(args, kwargs);
    py::object instance = bound[1];
    if (!bound[2].cast<bool>() || bound[3].cast<bool>()) return py::none();
    py::object covered = cls.attr("objects"_n).attr("filter"_n)(
        "_allocation__isnull"_a = true, "routing_group_id"_a = instance.attr("routing_group_id"_n),
        "ip__net_contained_or_equal"_a = instance.attr("ip_allocation"_n).attr("network"_n));
    for (py::handle agg : covered) {
        agg.attr("clean_allocation"_n)();
        agg.attr("save"_n)("update_fields"_a = ov::list("_allocation", "_delegation"));
    }
    return py::none();
}

}  // namespace aggregator
