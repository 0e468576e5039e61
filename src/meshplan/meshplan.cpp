// MeshPlan: the private WAN settings of one space.
#include "meshplan.hpp"
#include "field_checks.hpp"

namespace meshplan {

namespace {

py::object mesh_plan_str(py::handle self) {
    return py::str("Private WAN: {}").format(self.attr("space"_n).attr("name"_n));
}

}  // namespace

void define_mesh_plan(py::module_& m) {
    using ov::Field;
    py::object modes = m.attr("Choices"_n)(py::make_tuple("with_pwan_routers", "With private WAN routers"),
                                         py::make_tuple("managed_mesh", "Managed mesh"),
                                         py::make_tuple("unmanaged", "Unmanaged"));
    py::object cls =
        ov::ClassDecl(m, "MeshPlan", {m.attr("ConfigSaveMixin"_n)})
            .set("MODES", modes)
            .field("enabled", Field("BooleanField", "default"_a = false,
                                    "help_text"_a = "Use private WAN routing between sites"))
            .field("mode", Field("CharField", "max_length"_a = 17, "choices"_a = modes,
                                 "default"_a = modes.attr("with_pwan_routers"_n),
                                 "help_text"_a = "How to configure private WAN"))
            .field("managed_mesh_gateway_aggregators",
                   Field("ManyToManyField", "ovnode.Aggregator", "through"_a = "ovcore.ManagedMeshGatewayAggregator"))
            .field("managed_mesh_include_aggregator_interfaces",
                   Field("BooleanField", "default"_a = false,
                         "help_text"_a = "Include aggregator interfaces in managed mesh"))
            .field("protocol_routing_groups",
                   Field("ManyToManyField", "ovcore.RoutingGroup",
                         "through"_a = "ovcore.SpaceRoutingGroupVLANAssignment"))
            .field("objects", ov::call(m.attr("TrackUserManager"_n)))
            .set("config_update_fields", ov::list("enabled"))
            .meta("app_label"_a = "ovcore")
            .method<&mesh_plan_str>("__str__", "(self, /)")
            .method<&mesh_plan_get_config_dict_v1>("get_config_dict_v1")
            .method<&mesh_plan_get_config_dict_v2>("get_config_dict_v2")
            .method<&ov::clean_fields>("clean_fields")
            .method<&mesh_plan_clean>("clean", "(self, /)")
            .method<&mesh_plan_save>("save")
            .create();
    mesh_plan_cls.set(cls);
}

}  // namespace meshplan
