// MeshPlan: the private WAN settings of one space.
#include "meshplan.hpp"
#include "field_checks.hpp"

namespace meshplan {

namespace {

py::object mesh_plan_str(py::handle self) {
    // The name is read through the space at each call, so a renamed space shows at once: a space
    // named Lab gives "Private WAN: Lab".
    return py::str("Private WAN: {}").format(self.attr("space"_n).attr("name"_n));
}

}  // namespace

// Declares the Django model and binds the native functions as its methods. Choices,
// ConfigSaveMixin and TrackUserManager are read from the module itself, so bind_imports must have
// run before this.
void define_mesh_plan(py::module_& m) {
    using ov::Field;
    // Each pair is the stored value and its label. The longest value, with_pwan_routers, has 17
    // characters, which is exactly the max_length of the mode field below; a longer value needs a
    // wider column and a migration. The v2 document and the default both look that value up by
    // name, so renaming it means changing them too.
    py::object modes = m.attr("Choices"_n)(py::make_tuple("with_pwan_routers", "With private WAN routers"),
                                         py::make_tuple("managed_mesh", "Managed mesh"),
                                         py::make_tuple("unmanaged", "Unmanaged"));
    // The related models are given as "app.Model" strings, which Django resolves once those
    // classes exist; the two through models are defined only after this one and refer back to it.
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
            .method<&mesh_plan_str>("__str__", "(self, /)",
                                    "Return \"Private WAN: {}\" with the name of the plan's space.")
            .method<&mesh_plan_get_config_dict_v1>("get_config_dict_v1", nullptr,
                                                   "Return the plan's v1 configuration document.")
            .method<&mesh_plan_get_config_dict_v2>("get_config_dict_v2", nullptr,
                                                   "Return the plan's v2 configuration document.")
            .method<&ov::clean_fields>("clean_fields", nullptr, ov::clean_fields_doc)
            .method<&mesh_plan_clean>(
                "clean", "(self, /)",
                "Validate the plan: no private WAN on the root space unless ALLOW_ROOT_PWAN; a change of enabled "
                "revalidates the private-WAN routes and connected IPs of the space's bonds.")
            .method<&mesh_plan_save>("save", nullptr,
                                     "Save the revalidated routing objects, store the plan, and refresh its space "
                                     "VLAN interfaces when mode or enabled changed.")
            .method<&mesh_plan_delete>("delete", "(self, /, *args, **kwargs)",
                                       "Delete the plan and what hangs on it, all or nothing.")
            .create();
    // The bound methods reach their parent's save, clean and document builders, and the model's
    // manager, through this reference. It has to be filled before any of them runs, though binding
    // them above does not need it.
    mesh_plan_cls.set(cls);
}

}  // namespace meshplan
