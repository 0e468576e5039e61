// Imports, module constants and callable defaults.
#include "bonder.hpp"

namespace bonder {

// Fills the module with the Django and project names that the rest of the bonder code fetches by
// name at call time, then adds one length constant and two callable defaults. The lookups go
// through the module object, so a name missing here shows up as an AttributeError when a function
// first needs it, not when the code is built. The default description needs both load steps to
// have run, because it takes its generator from the imports and its length from the constants.
void bind_imports(py::module_& m) {
    ov::bind_imports(m, {
        {"django.db", {"models"}},
        {"django.core.validators", {"MinValueValidator"}},
        {"django.db.models.signals", {"pre_save", "post_save"}},
        {"django.dispatch", {"receiver"}},
        {"django.apps", {"apps"}},
        {"django.core.exceptions", {"ValidationError"}},
        {"django.conf", {"settings"}},
        {"copy", {}},
        {"ipaddress", {"ip_address", "ip_network"}},
        {"ovconfig.signals",
         {"leg_renewed_dhcp_configupdate", "bond_updated_configupdate",
          "classification_profile_updated_configupdate", "addressing_updated_configupdate",
          "addressing_created_configupdate", "addressing_deleted_configupdate", "interface_updated_configupdate",
          "interface_created_configupdate", "interface_deleted_configupdate",
          "connectedip_service_updated_configupdate", "connectedip_service_created_configupdate",
          "connectedip_service_deleted_configupdate", "bond_service_updated_configupdate",
          "bond_service_created_configupdate", "bond_service_deleted_configupdate"}},
        {"ovnode.tasks", {"sync_salt_dns_servers"}},
        {"ovnode.fields", {"VersionField"}},
        {"ovnode.models.node", {"Node", "NodeStatus", "create_node_authorization"}},
        {"ovcore.models.interface", {"VXLANInterface", "BridgeInterface"}},
        {"ovcore.randstring", {"randstring"}},
        {"ovsettings.models", {"Settings"}},
        {"dynamic_routing.api.types.protocol", {"BonderProtocol"}},
        {"dynamic_routing.api.types.filter", {"BonderFilter"}},
    });
    // Bound under other names than their own.
    m.attr("ProtocolConfiguration"_n) = ov::name("dynamic_routing.bird.configuration.protocol", "Protocol");
    m.attr("FilterConfiguration"_n) = ov::name("dynamic_routing.bird.configuration.filter", "Filter");
}

namespace {

// Generator and length are both looked up in the module on each call, so rebinding either
// attribute changes the texts made afterwards.
py::object default_description() { return global("randstring")(global("DEFAULT_DESC_LEN")); }

py::object default_automatic_source_ip() {
    return ov::uncached_setting("default_automatic_source_ip");
}

}  // namespace

void define_defaults(py::module_& m) {
    // Kept as a module attribute and not as a C++ constant because default_description reads it
    // through global().
    m.attr("DEFAULT_DESC_LEN"_n) = 8;
    // The function itself is stored, not a result, so whoever calls it gets a fresh text each
    // time.
    m.attr("default_description"_n) = ov::function<&default_description>(
        m, "default_description", nullptr, "Return a new random text of DEFAULT_DESC_LEN characters.");
    m.attr("default_automatic_source_ip"_n) = ov::function<&default_automatic_source_ip>(
        m, "default_automatic_source_ip", nullptr,
        "Return the global setting default_automatic_source_ip, read uncached.");
}

}  // namespace bonder
