// What the modules build alike from a node's interface rows.
#pragma once

#include "ov.hpp"

namespace ov {

// An unsaved Ethernet interface standing for `interface` (a VXLAN or bridge
// interface) where the node software knows only Ethernet interfaces: the
// same id, node, space and name. It is never stored.
py::object stand_in_ethernet_interface(py::handle interface);

}  // namespace ov
