// The bonder's change handlers: they decide whether the node must hear of a
// change and announce it with one of the configuration-update signals.
#include "bonder.hpp"
#include "interfaces.hpp"

#include <array>
#include <cstddef>
#include <string>

namespace bonder {

namespace {

template <std::size_t N>
py::tuple as_tuple(const std::array<py::object, N>& values) {
    // Python arguments in signature order, without self, ready to be spread into a base handler
    // call.
    py::tuple t(N);
    for (std::size_t i = 0; i < N; ++i) t[i] = values[i];
    return t;
}

// Takes a new reference to the borrowed handle, so the result can be passed on as an owning
// object.
py::object me(py::handle self) { return py::reinterpret_borrow<py::object>(self); }

// Every handler starts here: a node that takes no updates hears nothing.
bool updates_allowed(py::handle self) { return truthy(self.attr("should_send_update"_n)()); }

// The addressing, service and interface payloads exist in the v2 document
// only, so they go out only while the node runs the current version.
bool runs_current_version(py::handle self) {
    // The setting is read anew on each call. Both values are compared with Python equality.
    return self.attr("last_config_version"_n).equal(global("settings").attr("CURRENT_CONFIG_VERSION"_n));
}

// Signals are found as attributes of the module, so a wrong name fails when the handler runs.
py::object signal(const char* name) { return global(name); }

// Going through the base class is what prevents recursion: the attribute on self would be this
// same handler again.
py::object base_handler(py::handle self, const char* name) { return ov::super_attr(bonder_cls, self, name); }

// ------------------------------------------------------------ bond children

// A child of the bond changes the bond's own configuration only where the
// bond builds its flow-accounting settings from it: a connected IP of a bond
// with flow collectors. The payload is the bond's change set in the version
// the form fixes, sent only when something changed.
py::object bond_child(py::handle self, const char* base, const py::tuple& arguments, py::handle child,
                      py::handle user, const char* changes) {
    if (!updates_allowed(self)) return py::none();
    // The base handler runs before the tests on the child, so it hears of all kinds of children,
    // not only connected IPs. It is skipped only when updates are not allowed.
    base_handler(self, base)(*arguments);
    // Django's model_name is the class name in lower case, hence the spelling in the comparison.
    py::object model_name = child.attr("_meta"_n).attr("model_name"_n);
    if (!model_name.equal(py::str("connectedip"))) return py::none();
    py::object bond = self.attr("bond"_n);
    if (!truthy(bond.attr("flow_collectors"_n).attr("exists"_n)())) return py::none();
    // The payload comes from the bond itself; the diffs handed to the handler go to the base
    // handler only.
    py::object change_set = bond.attr(changes)();
    if (!truthy(change_set)) return py::none();
    signal("bond_updated_configupdate")
        .attr("send"_n)("sender"_a = me(self), "updated"_a = bond, "config"_a = change_set, "user"_a = user);
    // Reached only after the signal went out. Django's send lets a receiver's exception through,
    // so in that case the configuration is not saved here.
    bond.attr("save_new_configuration"_n)();
    return py::none();
}

// ------------------------------------------------------------ v2-only objects

struct V2Family {
    // Attribute names and not signal objects, because these tables are compile-time constants
    // while the signals exist only once the module has been filled.
    const char* updated_signal;
    const char* created_signal;
    const char* deleted_signal;
};

constexpr V2Family kAddressing{"addressing_updated_configupdate", "addressing_created_configupdate",
                               "addressing_deleted_configupdate"};
constexpr V2Family kConnectedIPService{"connectedip_service_updated_configupdate",
                                       "connectedip_service_created_configupdate",
                                       "connectedip_service_deleted_configupdate"};
constexpr V2Family kBondService{"bond_service_updated_configupdate", "bond_service_created_configupdate",
                                "bond_service_deleted_configupdate"};

// Expects the four arguments of an update: the object, its v1 diff, its v2 diff and the user. The
// object's kind matters only for the signal chosen through the family.
py::object v2_updated(py::handle self, const py::args& args, const py::kwargs& kwargs, const ov::Signature& signature, const V2Family& family) {
    auto a = signature.take<4>(args, kwargs);
    // The version is looked at only when updates are allowed, because the second test is skipped
    // otherwise.
    if (!updates_allowed(self) || !runs_current_version(self)) return py::none();
    // Index 2 is the v2 diff; the v1 diff at index 1 is accepted but not sent.
    signal(family.updated_signal)
        .attr("send"_n)("sender"_a = me(self), "updated"_a = a[0], "config"_a = a[2], "user"_a = a[3]);
    return py::none();
}

py::object v2_created(py::handle self, const py::args& args, const py::kwargs& kwargs, const ov::Signature& signature, const V2Family& family) {
    auto a = signature.take<2>(args, kwargs);
    if (!updates_allowed(self) || !runs_current_version(self)) return py::none();
    // A new object is announced with its full v2 document, not a diff. It is built after the
    // tests, so a node that will not hear of it costs no document.
    py::object document = a[0].attr("get_config_dict_v2"_n)();
    signal(family.created_signal)
        .attr("send"_n)("sender"_a = me(self), "created"_a = a[0], "config"_a = document, "user"_a = a[1]);
    return py::none();
}

py::object v2_deleted(py::handle self, const py::args& args, const py::kwargs& kwargs, const ov::Signature& signature, const V2Family& family) {
    auto a = signature.take<2>(args, kwargs);
    if (!updates_allowed(self) || !runs_current_version(self)) return py::none();
    // A deletion carries no config, only the object and the user.
    signal(family.deleted_signal).attr("send"_n)("sender"_a = me(self), "deleted"_a = a[0], "user"_a = a[1]);
    return py::none();
}

// ------------------------------------------------------------ interfaces

// The node software knows VXLAN and bridge interfaces of a bonder only as
// Ethernet interfaces; they are announced as such.
bool shown_as_ethernet(py::handle interface) {
    // This goes by the Python class of the object passed in, whereas the configuration document
    // looks for a child part of the row.
    return py::isinstance(interface, global("VXLANInterface")) ||
           py::isinstance(interface, global("BridgeInterface"));
}

// Of an Ethernet interface's changes the node can only be told its space and
// its name.
py::dict fake_diff_v2(py::handle diff_v2) {
    // Keeps the two permitted keys and drops the rest: a diff with "space" and "mtu" comes out
    // with "space" alone. The result can be empty, and the caller sends it even then.
    py::dict out;
    for (py::handle item : diff_v2.attr("items"_n)()) {
        // Makes a tuple of the item so that its length can be checked before it is indexed.
        py::tuple pair(py::reinterpret_borrow<py::object>(item));
        if (pair.size() != 2) throw py::value_error("a change set entry must be a key and a value");
        py::object key = pair[0];
        if (key.equal(py::str("space")) || key.equal(py::str("ifname"))) out[key] = pair[1];
    }
    return out;
}

}  // namespace

// ------------------------------------------------------------ leg

const ov::MemberSignature leg_renewed_dhcp_handler_sig{"leg_renewed_dhcp_handler", {"self", "leg", "user"}};

// There is no version test here, so a renewed lease is announced whatever configuration version
// the node last had.
py::object leg_renewed_dhcp_handler(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = leg_renewed_dhcp_handler_sig.take<2>(args, kwargs);
    if (!updates_allowed(self)) return py::none();
    signal("leg_renewed_dhcp_configupdate").attr("send"_n)("sender"_a = me(self), "leg"_a = a[0], "user"_a = a[1]);
    return py::none();
}

const ov::MemberSignature bond_child_updated_handler_sig{
    "bond_child_updated_handler", {"self", "updated_object", "diff_v1", "diff_v2", "user"}};

py::object bond_child_updated_handler(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = bond_child_updated_handler_sig.take<4>(args, kwargs);
    // The four arguments are object, v1 diff, v2 diff and user, so the user sits at index 3.
    // Although both diffs are accepted, the bond is asked for its v2 changes.
    return bond_child(self, "bond_child_updated_handler", as_tuple(a), a[0], a[3], "get_config_changes_v2");
}

const ov::MemberSignature bond_child_created_handler_sig{
    "bond_child_created_handler", {"self", "created_object", "user"}};

py::object bond_child_created_handler(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = bond_child_created_handler_sig.take<2>(args, kwargs);
    // A creation has no diffs, which moves the user to index 1.
    return bond_child(self, "bond_child_created_handler", as_tuple(a), a[0], a[1], "get_config_changes_v2");
}

const ov::MemberSignature legacy_bond_child_updated_handler_sig{
    "legacy_bond_child_updated_handler", {"self", "updated_object", "diff_v1", "user"}};

py::object legacy_bond_child_updated_handler(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = legacy_bond_child_updated_handler_sig.take<3>(args, kwargs);
    // The legacy form carries only the v1 diff, so the user is at index 2, and the bond is asked
    // for its v1 changes.
    return bond_child(self, "legacy_bond_child_updated_handler", as_tuple(a), a[0], a[2], "get_config_changes_v1");
}

const ov::MemberSignature legacy_bond_child_created_handler_sig{
    "legacy_bond_child_created_handler", {"self", "created_object", "user"}};

py::object legacy_bond_child_created_handler(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = legacy_bond_child_created_handler_sig.take<2>(args, kwargs);
    // Differs from the non-legacy creation in the base handler called and in using the bond's v1
    // changes.
    return bond_child(self, "legacy_bond_child_created_handler", as_tuple(a), a[0], a[1], "get_config_changes_v1");
}

// ------------------------------------------------------------ addressing and services

const ov::MemberSignature addressing_updated_handler_sig{
    "addressing_updated_handler", {"self", "updated_addressing", "diff_v1", "diff_v2", "user"}};

py::object addressing_updated_handler(py::handle self, py::args args, py::kwargs kwargs) {
    // The signature must keep v2_updated's order of four arguments, since the helper picks them by
    // position and not by name.
    return v2_updated(self, args, kwargs, addressing_updated_handler_sig, kAddressing);
}

const ov::MemberSignature addressing_created_handler_sig{
    "addressing_created_handler", {"self", "created_addressing", "user"}};

py::object addressing_created_handler(py::handle self, py::args args, py::kwargs kwargs) {
    // Creation takes two arguments, object and user; the helper fetches the document from the
    // object.
    return v2_created(self, args, kwargs, addressing_created_handler_sig, kAddressing);
}

const ov::MemberSignature addressing_deleted_handler_sig{
    "addressing_deleted_handler", {"self", "deleted_addressing", "user"}};

py::object addressing_deleted_handler(py::handle self, py::args args, py::kwargs kwargs) {
    return v2_deleted(self, args, kwargs, addressing_deleted_handler_sig, kAddressing);
}

const ov::MemberSignature connectedip_service_updated_handler_sig{
    "connectedip_service_updated_handler", {"self", "updated_service", "diff_v1", "diff_v2", "user"}};

py::object connectedip_service_updated_handler(py::handle self, py::args args, py::kwargs kwargs) {
    // Follows the same path as addressing, with the connected IP service signals in place of the
    // addressing ones.
    return v2_updated(self, args, kwargs, connectedip_service_updated_handler_sig, kConnectedIPService);
}

const ov::MemberSignature connectedip_service_created_handler_sig{
    "connectedip_service_created_handler", {"self", "created_service", "user"}};

py::object connectedip_service_created_handler(py::handle self, py::args args, py::kwargs kwargs) {
    return v2_created(self, args, kwargs, connectedip_service_created_handler_sig, kConnectedIPService);
}

const ov::MemberSignature connectedip_service_deleted_handler_sig{
    "connectedip_service_deleted_handler", {"self", "deleted_service", "user"}};

py::object connectedip_service_deleted_handler(py::handle self, py::args args, py::kwargs kwargs) {
    return v2_deleted(self, args, kwargs, connectedip_service_deleted_handler_sig, kConnectedIPService);
}

const ov::MemberSignature bond_service_updated_handler_sig{
    "bond_service_updated_handler", {"self", "updated_service", "diff_v1", "diff_v2", "user"}};

py::object bond_service_updated_handler(py::handle self, py::args args, py::kwargs kwargs) {
    // Bond services also use the shared path, and do not go through bond_child, so no bond
    // configuration is saved here.
    return v2_updated(self, args, kwargs, bond_service_updated_handler_sig, kBondService);
}

const ov::MemberSignature bond_service_created_handler_sig{
    "bond_service_created_handler", {"self", "created_service", "user"}};

py::object bond_service_created_handler(py::handle self, py::args args, py::kwargs kwargs) {
    return v2_created(self, args, kwargs, bond_service_created_handler_sig, kBondService);
}

const ov::MemberSignature bond_service_deleted_handler_sig{
    "bond_service_deleted_handler", {"self", "deleted_service", "user"}};

py::object bond_service_deleted_handler(py::handle self, py::args args, py::kwargs kwargs) {
    return v2_deleted(self, args, kwargs, bond_service_deleted_handler_sig, kBondService);
}

// ------------------------------------------------------------ interfaces

const ov::MemberSignature interface_updated_handler_sig{
    "interface_updated_handler", {"self", "updated_interface", "diff_v1", "diff_v2", "user"}};

py::object interface_updated_handler(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = interface_updated_handler_sig.take<4>(args, kwargs);
    if (!updates_allowed(self)) return py::none();
    // The version test guards only the signal. The base handler below runs for older versions too,
    // as long as updates are allowed.
    if (runs_current_version(self)) {
        py::object shown = a[0];
        py::object config = a[2];
        // Object and diff must be swapped together, otherwise an Ethernet interface would be
        // announced with changes of a VXLAN or bridge interface.
        if (shown_as_ethernet(a[0])) {
            shown = ov::stand_in_ethernet_interface(a[0]);
            config = fake_diff_v2(a[2]);
        }
        signal("interface_updated_configupdate")
            .attr("send"_n)("sender"_a = me(self), "updated"_a = shown, "config"_a = config, "user"_a = a[3]);
    }
    base_handler(self, "interface_updated_handler")(*as_tuple(a));
    return py::none();
}

const ov::MemberSignature interface_created_handler_sig{
    "interface_created_handler", {"self", "created_interface", "user"}};

py::object interface_created_handler(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = interface_created_handler_sig.take<2>(args, kwargs);
    if (!updates_allowed(self)) return py::none();
    if (runs_current_version(self)) {
        py::object shown = shown_as_ethernet(a[0]) ? ov::stand_in_ethernet_interface(a[0]) : a[0];
        py::object document = shown.attr("get_config_dict_v2"_n)();
        signal("interface_created_configupdate")
            .attr("send"_n)("sender"_a = me(self), "created"_a = shown, "config"_a = document, "user"_a = a[1]);
    }
    // As with updates, the original interface is passed to the base handler.
    base_handler(self, "interface_created_handler")(*as_tuple(a));
    return py::none();
}

const ov::MemberSignature interface_deleted_handler_sig{
    "interface_deleted_handler", {"self", "deleted_interface", "user"}};

py::object interface_deleted_handler(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = interface_deleted_handler_sig.take<2>(args, kwargs);
    if (!updates_allowed(self)) return py::none();
    if (runs_current_version(self)) {
        // The deleted interface must be announced under the same guise as when it was created, so
        // the same swap is made here.
        py::object shown = shown_as_ethernet(a[0]) ? ov::stand_in_ethernet_interface(a[0]) : a[0];
        signal("interface_deleted_configupdate")
            .attr("send"_n)("sender"_a = me(self), "deleted"_a = shown, "user"_a = a[1]);
    }
    base_handler(self, "interface_deleted_handler")(*as_tuple(a));
    return py::none();
}

// ------------------------------------------------------------ private WAN, profiles, collectors

const ov::MemberSignature meshplan_updated_handler_sig{
    "meshplan_updated_handler", {"self", "updated_meshplan", "diff_v1", "diff_v2", "user"}};

py::object meshplan_updated_handler(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = meshplan_updated_handler_sig.take<4>(args, kwargs);
    if (!updates_allowed(self)) return py::none();
    // Both diffs are handed over, and the answer is the one that is examined next.
    py::object picked = self.attr("config_version_check"_n)("v1"_a = a[1], "v2"_a = a[2]);
    // Only a change to the "enabled" key matters to the bond; with any other change nothing is
    // sent or saved.
    if (!contains(picked, "enabled")) return py::none();
    py::object bond = self.attr("bond"_n);
    py::dict config;
    // The value is read from the mesh plan itself, while the diff only shows that it changed. An
    // enabled plan gives private_wan_enabled the value True.
    config["private_wan_enabled"] = a[0].attr("enabled"_n);
    signal("bond_updated_configupdate")
        .attr("send"_n)("sender"_a = me(self), "updated"_a = bond, "config"_a = config, "user"_a = a[3]);
    // Runs between the signal and the save, so the bond's configuration is saved last.
    self.attr("computed_config_update_handler"_n)();
    bond.attr("save_new_configuration"_n)();
    return py::none();
}

const ov::MemberSignature classification_profile_updated_handler_sig{
    "classification_profile_updated_handler", {"self", "profile", "user"}};

py::object classification_profile_updated_handler(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = classification_profile_updated_handler_sig.take<2>(args, kwargs);
    // Both questions are asked before either answer is tested, so the second method is called even
    // when the first answer is no.
    py::object send_update = self.attr("should_send_update"_n)();
    py::object profile_update = self.attr("should_do_classification_profile_update"_n)();
    if (!truthy(send_update) || !truthy(profile_update)) return py::none();
    // The methods are passed uncalled, so that only the one picked builds a document on the next
    // line.
    py::object builder = self.attr("config_version_check"_n)("v1"_a = a[0].attr("get_config_dict_v1"_n),
                                                           "v2"_a = a[0].attr("get_config_dict_v2"_n));
    py::object document = builder();
    // The signal carries the profile's whole document, and the bond's configuration is not saved
    // in this handler.
    signal("classification_profile_updated_configupdate")
        .attr("send"_n)("sender"_a = me(self), "profile"_a = a[0], "config"_a = document, "user"_a = a[1]);
    return py::none();
}

// The user may be left out and is then announced as None.
const ov::MemberSignature flow_collector_updated_handler_sig{
    "flow_collector_updated_handler", {"self", {"user", Py_None}}};

py::object flow_collector_updated_handler(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = flow_collector_updated_handler_sig.take<1>(args, kwargs);
    if (!updates_allowed(self)) return py::none();
    py::object bond = self.attr("bond"_n);
    // Unlike the meshplan handler, which receives its diffs, this one asks the bond for both
    // change sets and then picks one.
    py::object changes_v1 = bond.attr("get_config_changes_v1"_n)();
    py::object changes_v2 = bond.attr("get_config_changes_v2"_n)();
    // The version is chosen by the bond's own bonder, reached through the bond and not through
    // self.
    py::object picked = bond.attr("bonder"_n).attr("config_version_check"_n)("v1"_a = changes_v1, "v2"_a = changes_v2);
    // The picked change set is sent without a test for emptiness, whereas bond_child stops when
    // there are no changes.
    signal("bond_updated_configupdate")
        .attr("send"_n)("sender"_a = me(self), "updated"_a = bond, "config"_a = picked, "user"_a = a[0]);
    bond.attr("save_new_configuration"_n)();
    return py::none();
}

}  // namespace bonder
