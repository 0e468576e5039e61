// BonderStatus and Bonder: the customer-side node and its status row.
#include "bonder.hpp"
#include "field_checks.hpp"

namespace bonder {

namespace {

py::object bonder_status_str(py::handle self) {
    return py::str("Bonder Status: {}").format(self.attr("bonder"_n).attr("name"_n));
}

py::object bonder_str(py::handle self) { return self.attr("name"_n); }

py::object subclass(py::handle self) { return py::reinterpret_borrow<py::object>(self); }

py::object supports_mobile_broadband(py::handle self) {
    py::object distro = self.attr("distro"_n);
    // A missing distribution text says nothing against the node.
    if (distro.is_none()) return py::bool_(true);
    return py::bool_(!distro.attr("__contains__"_n)("Debian 6").cast<bool>());
}

py::object default_dns_servers(py::handle) {
    return global("Settings").attr("get_setting"_n)("node_dns_servers", "cache"_a = false);
}

const ov::MemberSignature get_bond_sig{"get_bond", {"self", "bond_id"}};

py::object get_bond(py::handle self, py::args args, py::kwargs kwargs) {
    auto [bond_id] = get_bond_sig.take<1>(args, kwargs);
    py::object bond = ov::name("django.apps", "apps").attr("get_model"_n)("ovcore", "Bond");
    return bond.attr("objects"_n).attr("get"_n)("id"_a = bond_id, "bonder"_a = self);
}

py::object get_type_str(py::handle) { return py::str("bonder"); }

py::object hostname(py::handle self) {
    py::object text = py::str("{key}-{name}").attr("format"_n)(
        "key"_a = self.attr("bond"_n).attr("space"_n).attr("key"_n), "name"_a = self.attr("name"_n));
    return self.attr("generate_hostname"_n)(text);
}

py::object allowed_cert_types(py::handle) {
    py::list types;
    types.append("client");
    return types;
}

py::list names(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* n : items) out.append(n);
    return out;
}

}  // namespace

void define_bonder_status(py::module_& m) {
    py::object cls = ov::ClassDecl(m, "BonderStatus", {m.attr("NodeStatus"_n)})
                         .meta("app_label"_a = "ovnode")
                         .method<&bonder_status_str>("__str__", "(self, /)")
                         .method<&ov::clean_fields>("clean_fields")
                         .create();
    bonder_status_cls.set(cls);
}

void define_bonder(py::module_& m) {
    using ov::Field;
    py::object cls =
        ov::ClassDecl(m, "Bonder", {m.attr("Node"_n)})
            .set("NODE_TYPE", py::str("bonder"))
            .field("bonder_status", Field("OneToOneField", m.attr("BonderStatus"_n),
                                          "on_delete"_a = ov::models("CASCADE"), "blank"_a = true,
                                          "related_name"_a = "bonder"))
            .field("manage_process_affinity",
                   Field("BooleanField", "default"_a = true,
                         "help_text"_a = "Assign bonder processes to specific CPU cores."))
            .field("tunnel_affinity_core",
                   Field("IntegerField", "default"_a = 2,
                         "validators"_a = py::make_tuple(m.attr("MinValueValidator"_n)(1)),
                         "help_text"_a = "Which CPU core to bind the tunnel process to, where 1 is the first CPU core"))
            .field("automatic_source_ip", Field("BooleanField", "default"_a = m.attr("default_automatic_source_ip"_n),
                                                "help_text"_a = "Automatic Souce IP."))
            .meta("app_label"_a = "ovnode", "ordering"_a = py::make_tuple("name"),
                  "permissions"_a = py::make_tuple(
                      py::make_tuple("view_bonderauthorization", "Can view bonder authorization details."),
                      py::make_tuple("change_bonderauthorization", "Can change bonder authorization details.")))
            .set("config_update_fields", names({"manage_process_affinity", "automatic_source_ip"}))
            .set("config_update_fields_v2", names({"tunnel_affinity_core"}))
            .method<&bonder_str>("__str__", "(self, /)")
            .property<&subclass>("subclass")
            .property<&supports_mobile_broadband>("supports_mobile_broadband")
            .property<&default_dns_servers>("default_dns_servers")
            .method<&ov::clean_fields>("clean_fields")
            .method<&clean>("clean", "(self, /)")
            .method<&get_bond>("get_bond", "(self, bond_id)")
            .method<&get_type_str>("get_type_str", "(self, /)")
            .property<&hostname>("hostname")
            .method<&allowed_cert_types>("allowed_cert_types", "(self, /)")
            .method<&get_config_dict_v1>("get_config_dict_v1")
            .method<&get_config_dict_v2>("get_config_dict_v2")
            .method<&leg_renewed_dhcp_handler>("leg_renewed_dhcp_handler")
            .method<&bond_child_updated_handler>("bond_child_updated_handler")
            .method<&bond_child_created_handler>("bond_child_created_handler")
            .method<&legacy_bond_child_updated_handler>("legacy_bond_child_updated_handler")
            .method<&legacy_bond_child_created_handler>("legacy_bond_child_created_handler")
            .method<&addressing_updated_handler>("addressing_updated_handler")
            .method<&addressing_created_handler>("addressing_created_handler")
            .method<&addressing_deleted_handler>("addressing_deleted_handler")
            .method<&interface_updated_handler>("interface_updated_handler")
            .method<&interface_created_handler>("interface_created_handler")
            .method<&interface_deleted_handler>("interface_deleted_handler")
            .method<&connectedip_service_updated_handler>("connectedip_service_updated_handler")
            .method<&connectedip_service_created_handler>("connectedip_service_created_handler")
            .method<&connectedip_service_deleted_handler>("connectedip_service_deleted_handler")
            .method<&bond_service_updated_handler>("bond_service_updated_handler")
            .method<&bond_service_created_handler>("bond_service_created_handler")
            .method<&bond_service_deleted_handler>("bond_service_deleted_handler")
            .method<&meshplan_updated_handler>("meshplan_updated_handler")
            .method<&classification_profile_updated_handler>("classification_profile_updated_handler")
            .method<&flow_collector_updated_handler>("flow_collector_updated_handler")
            .method<&get_bird_router_id>("get_bird_router_id", "(self, /)")
            .method<&get_tunnel_bypass_bird_configuration>("get_tunnel_bypass_bird_configuration", "(self, /)")
            .method<&get_private_wan_tunnel_bypass_bird_configuration>(
                "get_private_wan_tunnel_bypass_bird_configuration", "(self, /)")
            .method<&get_private_wan_bird_configuration>("get_private_wan_bird_configuration", "(self, /)")
            .property<&bird_configuration>("bird_configuration")
            .create();
    bonder_cls.set(cls);
}

}  // namespace bonder
