#include "interfaces.hpp"

namespace ov {

py::object stand_in_ethernet_interface(py::handle interface) {
    py::object ethernet = name("django.apps", "apps").attr("get_model")("ovcore.EthernetInterface");
    // Read in this order, each once: the node and the space may load rows.
    py::object id = interface.attr("id");
    py::object node = interface.attr("node");
    py::object space = interface.attr("space");
    py::object ifname = interface.attr("ifname");
    return ethernet("id"_a = id, "node"_a = node, "space"_a = space, "ifname"_a = ifname);
}

}  // namespace ov
