// What the aggregator's change handlers share: binding their named
// arguments, the guard every handler starts with, and the few reads they
// all make of the node base and the configuration-update signals.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "aggregator.hpp"

namespace aggregator::handlers {

inline py::object me(py::handle self) { return py::reinterpret_borrow<py::object>(self); }

// Every handler starts here: a node that takes no updates hears nothing.
inline bool updates_allowed(py::handle self) { return truthy(self.attr("should_send_update"_n)()); }

// The value of `config_version_check` for a pair of diffs or builders.
inline py::object for_version(py::handle self, py::handle v1, py::handle v2) {
    return self.attr("config_version_check"_n)("v1"_a = v1, "v2"_a = v2);
}

// The configuration-update signal `name`, read at each call from the module.
inline py::object signal(const char* name) { return global(name); }

// The node base's handler of the same name, reached through the MRO.
inline py::object base_handler(py::handle self, const char* name) {
    return ov::super_attr(aggregator_cls, self, name);
}

// Has every aggregator of `aggregators` (a queryset) compute its update.
template <class... A>
void update_each(py::handle aggregators, A&&... user) {
    for (py::handle aggregator : aggregators) aggregator.attr("computed_config_update_handler"_n)(user...);
}

}  // namespace aggregator::handlers
