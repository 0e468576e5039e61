// Kernel-version and space-address checks: conditions an operator has to act
// on, shown on status pages. Each is computed at every read.
#include "aggregator.hpp"

namespace aggregator {

namespace {

// A status value, or None when the aggregator has no status row yet (the
// node base answers the same for its own status names).
py::object status_value(py::handle self, const char* name) {
    if (self.attr("status_subclass"_n).is_none()) return py::none();
    return self.attr(name);
}

py::object version_tuple(py::handle text) { return global("version_tuple")(text, 2); }

bool missing_space_address(py::handle self, const char* family) {
    std::string address = std::string("space_") + family + "_address__isnull";
    std::string pool = std::string("space_routing_group_vlan_assignment__") + family + "_address_pool__isnull";
    py::dict lookups;
    lookups["aggregator"] = self;
    lookups[address.c_str()] = true;
    lookups[pool.c_str()] = false;
    py::object rows = global("SpaceVLANInterface").attr("objects"_n).attr("filter"_n)(**lookups);
    return rows.attr("exists"_n)().cast<bool>();
}

}  // namespace

py::object minimum_kernel_version(py::handle self) {
    // Node software is compared in release order, on its first two parts:
    // the year-numbered releases ("2015.4") came out long before 6.6 although
    // their first number is larger. An unknown version is not 6.6 or later.
    bool recent = py::bool_(self.attr("version_gte"_n)("6.6", 2));
    return py::str(recent ? "5.5" : "5.4");
}

py::object bonding_kernel_version_mismatch(py::handle self) {
    py::object version = status_value(self, "version");
    // An unknown version says nothing about the node, like an empty one.
    if (version.is_none() || version.equal(py::str(""))) return py::bool_(false);
    py::object kernel = self.attr("kernel_version"_n);
    if (!py::bool_(kernel)) return py::bool_(false);
    if (py::bool_(self.attr("version_lt"_n)(global("MINIMUM_DYNAMIC_ROUTING_VERSION")))) return py::bool_(false);
    py::object distro = status_value(self, "distro");
    if (distro.is_none() || !distro.contains(py::str("Debian"))) return py::bool_(false);
    return py::bool_(version_tuple(kernel) < version_tuple(self.attr("minimum_kernel_version"_n)));
}

py::object is_missing_space_ipv4_address(py::handle self) { return py::bool_(missing_space_address(self, "ipv4")); }

py::object is_missing_space_ipv6_address(py::handle self) { return py::bool_(missing_space_address(self, "ipv6")); }

}  // namespace aggregator
