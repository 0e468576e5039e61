// The meshplan model module: imports and its load sequence.
#include "meshplan.hpp"

namespace meshplan {

// Read by global() at each call, so a name replaced on the module takes effect the next time a
// member looks it up.
ov::Ref module_ref;
ov::Ref mesh_plan_cls;

// The names become attributes of the module, where the define steps find them through m and the
// members through global(). A name that a member asks global() for must be listed here or defined
// by a later step.
void bind_imports(py::module_& m) {
    ov::bind_imports(m, {
        {"logging", {}},
        {"model_utils", {"Choices"}},
        {"netfields", {"InetAddressField", "CidrAddressField"}},
        {"django.apps", {"apps"}},
        {"django.core.exceptions", {"ValidationError", "ObjectDoesNotExist", "NON_FIELD_ERRORS"}},
        {"django.core.validators", {"MinValueValidator", "MaxValueValidator"}},
        {"django.db", {"models", "transaction"}},
        {"django.db.models.signals", {"pre_save", "post_save"}},
        {"django.dispatch", {"receiver"}},
        {"orvane.fields", {"ArrayField"}},
        {"ovconfig.configupdatemixin", {"ConfigSaveMixin"}},
        {"ovcore.models.managers", {"TrackUserManager"}},
        {"ovcore.validators", {"AddressFamilyValidator"}},
        {"django.conf", {"settings"}},
        {"ovcore.utils", {"ValidationErrorCollection"}},
    });
}

// The class derives straight from Exception, so handlers for ValidationError do not catch it.
void define_exceptions(py::module_& m) {
    py::dict ns;
    ns["__doc__"] = "Raised when a space VLAN interface is wanted on an aggregator without a managed trunk interface.";
    m.attr("NoDefaultTrunkException"_n) =
        ov::make_class(m, "NoDefaultTrunkException", py::make_tuple(ov::builtins("Exception")), ns);
}

}  // namespace meshplan

PYBIND11_MODULE(meshplan, m) {
    m.doc() =
        "Per-space private WAN settings (mesh plans), space VLAN assignments per routing group with their "
        "space VLAN interfaces on aggregators, and managed-mesh gateway aggregators.";
    // The order matters: the reference comes first, then the imports that the class declarations
    // read, then MeshPlan. A Python error thrown by a step makes the import of the module fail.
    meshplan::module_ref.set(m);
    meshplan::bind_imports(m);
    m.attr("logger"_n) = ov::module_logger(m);
    meshplan::define_exceptions(m);
    meshplan::define_mesh_plan(m);
    meshplan::connect_mesh_plan_receivers(m);
    // The through models name MeshPlan directly, so they follow it.
    meshplan::define_vlan_assignment(m);
    meshplan::define_gateway_aggregator(m);
}
