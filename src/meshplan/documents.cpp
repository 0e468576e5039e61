// The mesh plan's configuration documents: the tracked part built by the
// configuration mixin, extended with the routing-group assignments of the
// plan's port-forward rules, NAT rules and outbound gateways.
#include "meshplan.hpp"

#include <string>

namespace meshplan {

namespace {

struct Kind {
    const char* key;         // key of the list in the document
    const char* rules;       // the plan's relation to its rule rows
    const char* assignments; // a rule's relation to its routing-group assignments
};

constexpr Kind kKinds[] = {
    {"private_wan_port_forward_rules", "port_forward_rules", "routinggroupportforwardruleassignment_set"},
    {"private_wan_nat_rules", "nat_rules", "routinggroupnatruleassignment_set"},
    {"private_wan_outbound_gateways", "outbound_gateways", "routinggroupoutboundgatewayassignment_set"},
};

// The relations are read through all() and filtered in memory, so rows that
// the caller prefetched are used as they are.
void add_assignments(py::handle self, py::object& doc, const char* version_attr) {
    for (const Kind& kind : kKinds) {
        py::list items;
        for (py::handle rule : self.attr(kind.rules).attr("all"_n)()) {
            py::object plan = rule.attr("mesh_plan"_n);
            if (!plan.equal(self)) continue;
            for (py::handle assignment : rule.attr(kind.assignments).attr("all"_n)())
                items.append(assignment.attr(version_attr));
        }
        doc[py::str(kind.key)] = items;
    }
}

// The base part is extended in place and returned as the plan's document.
py::object base_document(py::handle self, const char* builder, py::handle expand) {
    return ov::super_attr(mesh_plan_cls, self, builder)("expand_related"_a = expand);
}

}  // namespace

const ov::MemberSignature get_config_dict_v1_sig{"get_config_dict_v1", {"self", "/", {"expand_related", Py_True}}};

py::object mesh_plan_get_config_dict_v1(py::handle self, py::args args, py::kwargs kwargs) {
    py::object expand = get_config_dict_v1_sig.bind(args, kwargs)[0];
    py::object doc = base_document(self, "get_config_dict_v1", expand);
    if (truthy(expand)) add_assignments(self, doc, "config_v1");
    return doc;
}

const ov::MemberSignature get_config_dict_v2_sig{"get_config_dict_v2", {"self", "/", {"expand_related", Py_True}}};

py::object mesh_plan_get_config_dict_v2(py::handle self, py::args args, py::kwargs kwargs) {
    py::object expand = get_config_dict_v2_sig.bind(args, kwargs)[0];
    py::object doc = base_document(self, "get_config_dict_v2", expand);
    if (truthy(expand)) add_assignments(self, doc, "config_v2");
    // Only a plan run through private WAN routers has its aggregators build
    // the GRE mesh to those routers.
    py::object mode = self.attr("mode"_n);
    bool with_routers = mode.equal(mesh_plan_cls.get().attr("MODES"_n).attr("with_pwan_routers"_n));
    doc[py::str("run_gre_mesh")] = with_routers ? self.attr("enabled"_n) : py::object(py::bool_(false));
    return doc;
}

}  // namespace meshplan
