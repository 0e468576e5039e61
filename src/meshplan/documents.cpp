// The mesh plan's configuration documents: the tracked part built by the
// configuration mixin, extended with the routing-group assignments of the
// plan's port-forward rules, NAT rules and outbound gateways.
#include "meshplan.hpp"

#include <string>

namespace meshplan {

namespace {

// `expand_related`, the builders' one parameter, by position or keyword.
py::object expand_related_arg(const char* func, const py::args& args, const py::kwargs& kwargs) {
    const size_t given = py::len(args);
    if (given > 1) {
        throw py::type_error(std::string(func) + "() takes from 1 to 2 positional arguments but " +
                             std::to_string(given + 1) + " were given");
    }
    for (auto item : kwargs) {
        if (ov::str(item.first) != "expand_related") {
            throw py::type_error(std::string(func) + "() got an unexpected keyword argument '" +
                                 ov::str(item.first) + "'");
        }
    }
    if (kwargs.contains("expand_related")) {
        if (given) throw py::type_error(std::string(func) + "() got multiple values for argument 'expand_related'");
        return kwargs["expand_related"];
    }
    if (given) return args[0];
    return py::bool_(true);
}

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
        for (py::handle rule : self.attr(kind.rules).attr("all")()) {
            py::object plan = rule.attr("mesh_plan");
            if (!plan.equal(self)) continue;
            for (py::handle assignment : rule.attr(kind.assignments).attr("all")())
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

py::object mesh_plan_get_config_dict_v1(py::handle self, py::args args, py::kwargs kwargs) {
    py::object expand = expand_related_arg("get_config_dict_v1", args, kwargs);
    py::object doc = base_document(self, "get_config_dict_v1", expand);
    if (truthy(expand)) add_assignments(self, doc, "config_v1");
    return doc;
}

py::object mesh_plan_get_config_dict_v2(py::handle self, py::args args, py::kwargs kwargs) {
    py::object expand = expand_related_arg("get_config_dict_v2", args, kwargs);
    py::object doc = base_document(self, "get_config_dict_v2", expand);
    if (truthy(expand)) add_assignments(self, doc, "config_v2");
    // Only a plan run through private WAN routers has its aggregators build
    // the GRE mesh to those routers.
    py::object mode = self.attr("mode");
    bool with_routers = mode.equal(mesh_plan_cls.get().attr("MODES").attr("with_pwan_routers"));
    doc[py::str("run_gre_mesh")] = with_routers ? self.attr("enabled") : py::object(py::bool_(false));
    return doc;
}

}  // namespace meshplan
