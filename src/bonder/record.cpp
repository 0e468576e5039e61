// BonderStatus and Bonder: the customer-side node and its status row.
#include "bonder.hpp"
#include "all_or_nothing.hpp"
#include "field_checks.hpp"

namespace bonder {

namespace {

// Gets the owner through the reverse side of Bonder.bonder_status, whose related_name is "bonder".
// This can cost a query when the bonder is not cached on the row, and the lookup raises when no
// bonder points at the row. For a bonder named edge1 the result is "Bonder Status: edge1".
py::object bonder_status_str(py::handle self) {
    return py::str("Bonder Status: {}").format(self.attr("bonder"_n).attr("name"_n));
}

// Hands out the name attribute without converting it. Python accepts nothing but a str from
// __str__, so this relies on name holding text.
py::object bonder_str(py::handle self) { return self.attr("name"_n); }

// The handle is a borrowed reference, so the returned object must take a reference of its own;
// stealing it would release one that the caller still counts on.
py::object subclass(py::handle self) { return py::reinterpret_borrow<py::object>(self); }

// Works by exclusion: a node counts as capable unless its distribution text names the one release
// ruled out. Bonder declares no distro field of its own in define_bonder, whereas LegacyBonder
// does and inherits this property, so there the text comes from the view.
py::object supports_mobile_broadband(py::handle self) {
    py::object distro = self.attr("distro"_n);
    // A missing distribution text says nothing against the node.
    if (distro.is_none()) return py::bool_(true);
    // A case-sensitive substring test, not a version comparison. "Debian 6.0.10" contains the text
    // and gives False; "Debian 10" and an empty string do not and give True.
    return py::bool_(!distro.attr("__contains__"_n)("Debian 6").cast<bool>());
}

// The instance is ignored: the value is global, so every bonder reports the same servers. These
// are the defaults, separate from the bonder's own dns_servers, which the save receivers compare
// and push.
py::object default_dns_servers(py::handle) {
    return ov::uncached_setting("node_dns_servers");
}

// Lists self first to describe the whole Python signature, although take<1> hands back just the
// one argument after it. The names here have to stay in step with the "(self, bond_id)" text given
// to the method in define_bonder.
const ov::MemberSignature get_bond_sig{"get_bond", {"self", "bond_id"}};

py::object get_bond(py::handle self, py::args args, py::kwargs kwargs) {
    auto [bond_id] = get_bond_sig.take<1>(args, kwargs);
    // The bond model is looked up by name at call time because the bond module imports Bonder
    // while it loads; importing it from here at load time would close a circle. Django's app
    // registry must have its models loaded before this is called.
    py::object bond = ov::name("django.apps", "apps").attr("get_model"_n)("ovcore", "Bond");
    // Both conditions matter: the id alone would also find a bond of another bonder. If bond 7
    // belongs to a different bonder, the call raises DoesNotExist, exactly as for an id that is
    // not stored.
    return bond.attr("objects"_n).attr("get"_n)("id"_a = bond_id, "bonder"_a = self);
}

// The same word as NODE_TYPE in define_bonder, but written separately, so the two have to be
// changed together.
py::object get_type_str(py::handle) { return py::str("bonder"); }

// Needs a stored bond with a space. Unlike clean, which accepts a bonder that has no bond yet,
// this lets the failed lookup reach the caller.
py::object hostname(py::handle self) {
    // With a space key of "acme" and a bonder named "edge1" the text is "acme-edge1".
    py::object text = py::str("{key}-{name}").attr("format"_n)(
        "key"_a = self.attr("bond"_n).attr("space"_n).attr("key"_n), "name"_a = self.attr("name"_n));
    // The joined text is just the input: the node's generate_hostname has the last word on the
    // name that is returned.
    return self.attr("generate_hostname"_n)(text);
}

// Builds a new list on each call, so a caller may extend or change its result without affecting
// later calls.
py::object allowed_cert_types(py::handle) {
    py::list types;
    types.append("client");
    return types;
}

// Turns C strings into a new Python list in the given order. Each use in define_bonder gets its
// own list, so the v1 and v2 update fields share no object that a change to one could carry into
// the other.
py::list names(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* n : items) out.append(n);
    return out;
}

}  // namespace

// Has to run before define_bonder, whose bonder_status field takes the class from the module, and
// after bind_imports, since NodeStatus must already be there as the base. BonderStatus adds no
// columns besides the parent link that Django creates for a child model, nodestatus_ptr, which the
// legacy view joins on.
void define_bonder_status(py::module_& m) {
    py::object cls = ov::ClassDecl(m, "BonderStatus", {m.attr("NodeStatus"_n)})
                         .meta("app_label"_a = "ovnode")
                         .method<&bonder_status_str>(
                             "__str__", "(self, /)",
                             "Return \"Bonder Status: {}\" with the name of the bonder that owns the row.")
                         .method<&ov::clean_fields>("clean_fields", nullptr, ov::clean_fields_doc)
                         .create();
    // Until this line the global reference from module.cpp is empty, so native code that goes
    // through it depends on the load order.
    bonder_status_cls.set(cls);
}

namespace {

// A bonder's save writes its node row, its status row and its credentials
// (the receivers of the save add the last two): together or not at all.
py::object bonder_save(py::handle self, py::args args, py::kwargs kwargs) {
    // Passes bonder_cls, not the type of self, so the base's save is looked up after Bonder in the
    // method order even for a subclass such as LegacyBonder; starting from the instance's own type
    // would find this method again. The save signals fire inside the base's save and so inside the
    // transaction. If it rolls back, the instance's field values are restored too, so
    // bonder_status_id does not keep naming a status row that was undone.
    return ov::save_all_or_nothing(bonder_cls, self, args, kwargs);
}

// Differs from save in where a positional database alias is looked for: Django's delete takes
// using as its first argument, save as its third. Django clears the primary key of a deleted
// instance, so when the transaction rolls back, the restored state gives the instance its key
// again. The return value is that of the base's delete.
py::object bonder_delete(py::handle self, py::args args, py::kwargs kwargs) {
    return ov::delete_all_or_nothing(bonder_cls, self, args, kwargs);
}

}  // namespace

// Reads Node, BonderStatus, MinValueValidator and default_automatic_source_ip from the module, so
// all four must be there first. The receivers and LegacyBonder need the class made here and
// therefore come later in the load sequence.
void define_bonder(py::module_& m) {
    using ov::Field;
    // bonder_status may be blank but not null: a new bonder can be validated without a status row,
    // and the pre-save receiver create_bonder_status supplies one before the insert. CASCADE works
    // from the status row to the bonder, not the other way round. The minimum of 1 for
    // tunnel_affinity_core follows from counting cores from 1, so 0 fails validation; Django runs
    // validators during validation and not in save, so a plain save does not check it.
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
            .method<&bonder_str>("__str__", "(self, /)", "Return the bonder's name.")
            .method<&bonder_save>("save", "(self, /, *args, **kwargs)",
                                  "Store the bonder with its status row and credentials, all or nothing.")
            .method<&bonder_delete>("delete", "(self, /, *args, **kwargs)",
                                    "Delete the bonder and what hangs on it, all or nothing.")
            .property<&subclass>("subclass", "The bonder itself.")
            .property<&supports_mobile_broadband>(
                "supports_mobile_broadband",
                "Whether the node can use mobile broadband legs: False on \"Debian 6\", True without a distribution.")
            .property<&default_dns_servers>("default_dns_servers",
                                            "The global setting node_dns_servers, read uncached.")
            .method<&ov::clean_fields>("clean_fields", nullptr, ov::clean_fields_doc)
            .method<&clean>("clean", "(self, /)",
                            "Validate the bonder: netconsole_enabled None becomes False, the name must be unique in "
                            "the bond's space.")
            .method<&get_bond>("get_bond", "(self, bond_id)",
                               "Return the bond bond_id of this bonder; the bond's DoesNotExist otherwise.")
            .method<&get_type_str>("get_type_str", "(self, /)", "Return \"bonder\".")
            .property<&hostname>("hostname", "The host name made of \"{key}-{name}\" with the key of the bond's space.")
            .method<&allowed_cert_types>("allowed_cert_types", "(self, /)", "Return [\"client\"].")
            .method<&get_config_dict_v1>(
                "get_config_dict_v1", nullptr,
                "Return the bonder's v1 configuration document, with its bond's and profiles' documents.")
            .method<&get_config_dict_v2>(
                "get_config_dict_v2", nullptr,
                "Return the bonder's v2 configuration document, with its BIRD text, firewall rules and its bond's "
                "document.")
            .method<&leg_renewed_dhcp_handler>("leg_renewed_dhcp_handler", nullptr,
                                               "Send leg_renewed_dhcp_configupdate for the leg.")
            .method<&bond_child_updated_handler>("bond_child_updated_handler", nullptr,
                                                 "Pass to the node base's handler; for a connected IP of a bond with "
                                                 "flow collectors, send the bond's v2 changes.")
            .method<&bond_child_created_handler>("bond_child_created_handler", nullptr,
                                                 "Pass to the node base's handler; for a connected IP of a bond with "
                                                 "flow collectors, send the bond's v2 changes.")
            .method<&legacy_bond_child_updated_handler>("legacy_bond_child_updated_handler", nullptr,
                                                        "Pass to the node base's handler; for a connected IP of a "
                                                        "bond with flow collectors, send the bond's v1 changes.")
            .method<&legacy_bond_child_created_handler>("legacy_bond_child_created_handler", nullptr,
                                                        "Pass to the node base's handler; for a connected IP of a "
                                                        "bond with flow collectors, send the bond's v1 changes.")
            .method<&addressing_updated_handler>(
                "addressing_updated_handler", nullptr,
                "Send addressing_updated_configupdate with the v2 changes, on the current configuration version.")
            .method<&addressing_created_handler>(
                "addressing_created_handler", nullptr,
                "Send addressing_created_configupdate with the addressing's v2 document, on the current version.")
            .method<&addressing_deleted_handler>(
                "addressing_deleted_handler", nullptr,
                "Send addressing_deleted_configupdate, on the current configuration version.")
            .method<&interface_updated_handler>("interface_updated_handler", nullptr,
                                                "Send interface_updated_configupdate (current version; VXLAN and "
                                                "bridges as Ethernet), then the base's handler.")
            .method<&interface_created_handler>(
                "interface_created_handler", nullptr,
                "Send interface_created_configupdate with the v2 document (current version), then the base's handler.")
            .method<&interface_deleted_handler>(
                "interface_deleted_handler", nullptr,
                "Send interface_deleted_configupdate (current version), then the node base's handler.")
            .method<&connectedip_service_updated_handler>(
                "connectedip_service_updated_handler", nullptr,
                "Send connectedip_service_updated_configupdate with the v2 changes, on the current version.")
            .method<&connectedip_service_created_handler>(
                "connectedip_service_created_handler", nullptr,
                "Send connectedip_service_created_configupdate with the v2 document, on the current version.")
            .method<&connectedip_service_deleted_handler>(
                "connectedip_service_deleted_handler", nullptr,
                "Send connectedip_service_deleted_configupdate, on the current configuration version.")
            .method<&bond_service_updated_handler>(
                "bond_service_updated_handler", nullptr,
                "Send bond_service_updated_configupdate with the v2 changes, on the current configuration version.")
            .method<&bond_service_created_handler>(
                "bond_service_created_handler", nullptr,
                "Send bond_service_created_configupdate with the v2 document, on the current configuration version.")
            .method<&bond_service_deleted_handler>(
                "bond_service_deleted_handler", nullptr,
                "Send bond_service_deleted_configupdate, on the current configuration version.")
            .method<&meshplan_updated_handler>(
                "meshplan_updated_handler", nullptr,
                "When enabled changed, send the bond's private_wan_enabled, compute an update and store the bond's "
                "configuration.")
            .method<&classification_profile_updated_handler>("classification_profile_updated_handler", nullptr,
                                                             "Send classification_profile_updated_configupdate with "
                                                             "the profile's document, when the node takes profile "
                                                             "updates.")
            .method<&flow_collector_updated_handler>("flow_collector_updated_handler", nullptr,
                                                     "Send the bond's configuration changes as "
                                                     "bond_updated_configupdate, then store the bond's configuration.")
            .method<&get_bird_router_id>("get_bird_router_id", "(self, /)",
                                         "Return the BIRD router id: 169.254.0.0 plus the bonder's id.")
            .method<&get_tunnel_bypass_bird_configuration>("get_tunnel_bypass_bird_configuration", "(self, /)",
                                                           "Return the fixed BIRD block of tunnel bypass.")
            .method<&get_private_wan_tunnel_bypass_bird_configuration>(
                "get_private_wan_tunnel_bypass_bird_configuration", "(self, /)",
                "Return the fixed BIRD block of tunnel bypass in the private WAN.")
            .method<&get_private_wan_bird_configuration>(
                "get_private_wan_bird_configuration", "(self, /)",
                "Return the private WAN BIRD block: the bond's BGP session and the kernel protocols.")
            .property<&bird_configuration>("bird_configuration", "The bonder's complete BIRD configuration text.")
            .create();
    // save, delete and clean find their base implementation through this reference, so no bonder
    // can be stored, deleted or validated before it is set. It has to hold this very class: a
    // subclass here would make the base lookup land on Bonder's own methods again.
    bonder_cls.set(cls);
}

}  // namespace bonder
