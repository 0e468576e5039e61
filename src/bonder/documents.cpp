// The bonder's configuration documents, v1 and v2, and their wrapper.
#include "bonder.hpp"
#include "interfaces.hpp"

namespace bonder {

namespace {

// Builds the bonder's configuration document in two versions. Each starts from the base class's
// document, sets the hostname and, when related objects are wanted, is wrapped together with the
// bond and its two profiles. Version 2 also adds routing configuration, a policy rule, interface
// lists and firewall rules. The order there matters: the interface lists must exist before their
// masters are cleared, and the two rule lists must exist before the firewall code appends to them.
py::object interface_record(py::handle child) { return child.attr("get_config_dict_v2"_n)(); }

// The record of the unsaved Ethernet interface standing for a VXLAN or
// bridge interface where the node expects Ethernet interfaces.
py::object stand_in_record(py::handle child) {
    return ov::stand_in_ethernet_interface(child).attr("get_config_dict_v2"_n)("mock"_a = true);
}

// The four lists go into the part while still empty and are filled afterwards through the same
// list objects, so a bonder without interfaces still gets all four keys.
void add_interfaces(py::handle self, py::handle part) {
    py::list vxlan, bridge, ethernet, vlan;
    part["vxlan_interfaces"] = vxlan;
    part["bridge_interfaces"] = bridge;
    part["ethernet_interfaces"] = ethernet;
    part["vlan_interfaces"] = vlan;

    for (py::handle interface : self.attr("interfaces"_n).attr("all"_n)()) {
        // The concrete kind of the row: the first child part that is there.
        if (py::object child = ov::part_or_none(interface, "ethernetinterface"); !child.is_none()) {
            ethernet.append(interface_record(child));
        } else if (py::object child = ov::part_or_none(interface, "vlaninterface"); !child.is_none()) {
            vlan.append(interface_record(child));
        } else if (py::object child = ov::part_or_none(interface, "vxlaninterface"); !child.is_none()) {
            vxlan.append(interface_record(child));
            ethernet.append(stand_in_record(child));
        } else if (py::object child = ov::part_or_none(interface, "bridgeinterface"); !child.is_none()) {
            bridge.append(interface_record(child));
            ethernet.append(stand_in_record(child));
        }
    }
}

void clear_masters(py::handle part) {
    // The node works out masters itself; a record's own value would
    // contradict it.
    for (const char* kind : {"vxlan", "vlan", "ethernet", "bridge"}) {
        // "vxlan" gives the key "vxlan_interfaces"; the four kinds must match the keys set in
        // add_interfaces.
        py::object records = part[py::str(std::string(kind) + "_interfaces")];
        for (py::handle record : records) record[py::str("master")] = py::none();
    }
}

// The rule leads from the tunnel address to the address right after it. The value must be a single
// address, since ip_address raises ValueError for text with a prefix length.
py::dict policy_rule(py::handle bond) {
    py::object from = bond.attr("tunnel_subnet"_n);
    py::object address = global("ip_address")(from);
    if (!py::object(address.attr("version"_n)).equal(py::int_(4))) {
        throw py::value_error("the tunnel subnet " + py::repr(from).cast<std::string>() +
                              " is not an IPv4 address");
    }
    py::dict rule;
    rule["priority"] = 900;
    rule["from"] = from;
    rule["to"] = py::str(address + py::int_(1));
    rule["iif"] = py::none();
    rule["table"] = 2000;
    return rule;
}

py::dict wrapper(const char* version, py::handle self, py::object part) {
    bool v1 = std::string(version) == "v1";
    // The version picks the method name, so bond and profiles are asked for the same version as
    // the part: "v2" gives "get_config_dict_v2".
    std::string builder = std::string("get_config_dict_") + version;
    py::dict doc;
    doc["type"] = "bonder";
    if (v1) doc["role"] = "bonder";
    doc["bonder"] = part;
    // These keys are set to None first so that they are present even when there is no bond or no
    // profile.
    doc["bond"] = py::none();
    doc["qos_profile"] = py::none();
    doc["classification_profile"] = py::none();

    py::object bond = bond_of(self);
    if (!bond.is_none()) {
        doc["bond"] = bond.attr(builder.c_str())();
        for (const char* key : {"qos_profile", "classification_profile"}) {
            py::object profile = bond.attr(key);
            if (!profile.is_none()) doc[key] = profile.attr(builder.c_str())();
        }
    }
    return doc;
}

}  // namespace

// Reading the attribute raises the Bond model's DoesNotExist when there is no bond; that one case
// becomes None, and any other error is passed on.
py::object bond_of(py::handle self) {
    try {
        return self.attr("bond"_n);
    } catch (py::error_already_set& e) {
        py::object bond_model = ov::name("django.apps", "apps").attr("get_model"_n)("ovcore", "Bond");
        if (e.matches(bond_model.attr("DoesNotExist"_n))) return py::none();
        throw;
    }
}

// Without an argument expand_related is True, so the caller gets the wrapped document.
const ov::MemberSignature get_config_dict_v1_sig{"get_config_dict_v1", {"self", {"expand_related", Py_True}}};

py::object get_config_dict_v1(py::handle self, py::args args, py::kwargs kwargs) {
    py::object expand = get_config_dict_v1_sig.bind(args, kwargs)[0];
    py::object part = ov::super_attr(bonder_cls, self, "get_config_dict_v1")(expand);
    // A bonder without a bond reports None here, whatever its own hostname attribute would give.
    part["hostname"] = bond_of(self).is_none() ? py::object(py::none()) : py::object(self.attr("hostname"_n));
    if (!truthy(expand)) return part;
    return wrapper("v1", self, part);
}

const ov::MemberSignature get_config_dict_v2_sig{"get_config_dict_v2", {"self", {"expand_related", Py_True}}};

py::object get_config_dict_v2(py::handle self, py::args args, py::kwargs kwargs) {
    py::object expand = get_config_dict_v2_sig.bind(args, kwargs)[0];
    py::object part = ov::super_attr(bonder_cls, self, "get_config_dict_v2")(expand);
    part["hostname"] = bond_of(self).is_none() ? py::object(py::none()) : py::object(self.attr("hostname"_n));

    py::object bond = bond_of(self);
    // A bond that has no id yet adds neither the routing configuration nor the policy rule.
    if (!bond.is_none() && !bond.attr("id"_n).is_none()) {
        part["bird_configuration"] = self.attr("bird_configuration"_n);
        part["ip_rules"] = ov::list(policy_rule(bond));
    }

    add_interfaces(self, part);
    // Both lists start empty here, replacing anything the base document held under these keys.
    part["netfilter_rules"] = py::list();
    part["nftable_rules"] = py::list();
    clear_masters(part);
    add_dynamic_routing_firewall_rules(self, part);

    if (!truthy(expand)) return part;
    return wrapper("v2", self, part);
}

}  // namespace bonder
