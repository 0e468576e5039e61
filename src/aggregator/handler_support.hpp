// What the aggregator's change handlers share: binding their named
// arguments, the guard every handler starts with, and the few reads they
// all make of the node base and the configuration-update signals.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "aggregator.hpp"

namespace aggregator::handlers {

[[noreturn]] inline void type_error(const char* fn, const std::string& what) {
    throw py::type_error(std::string(fn) + "() " + what);
}

// A handler's arguments bound to its parameter names, by position or by
// keyword, as a Python signature binds them; every parameter is required.
template <std::size_t N>
std::array<py::object, N> bind(const char* fn, const py::args& args, const py::kwargs& kwargs,
                               const std::array<const char*, N>& params) {
    std::array<py::object, N> out;
    std::size_t given = py::len(args);
    // Counts include the instance, as Python's own messages do.
    if (given > N) {
        type_error(fn, "takes " + std::to_string(N + 1) + " positional arguments but " +
                           std::to_string(given + 1) + " were given");
    }
    for (std::size_t i = 0; i < given; ++i) out[i] = args[i];
    std::size_t matched = 0;
    for (std::size_t i = 0; i < N; ++i) {
        if (!kwargs.contains(params[i])) continue;
        if (i < given) type_error(fn, std::string("got multiple values for argument '") + params[i] + "'");
        out[i] = kwargs[params[i]];
        ++matched;
    }
    if (matched != py::len(kwargs)) {
        for (auto item : kwargs) {
            std::string key = py::str(item.first);
            bool known = false;
            for (const char* p : params) known = known || key == p;
            if (!known) type_error(fn, "got an unexpected keyword argument '" + key + "'");
        }
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (!out[i]) type_error(fn, std::string("missing 1 required positional argument: '") + params[i] + "'");
    }
    return out;
}

inline bool truthy(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `key in container`, with the container's own errors propagated.
inline bool contains(py::handle container, const char* key) {
    int r = PySequence_Contains(container.ptr(), py::str(key).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline py::object me(py::handle self) { return py::reinterpret_borrow<py::object>(self); }

// Every handler starts here: a node that takes no updates hears nothing.
inline bool updates_allowed(py::handle self) { return truthy(self.attr("should_send_update")()); }

// The value of `config_version_check` for a pair of diffs or builders.
inline py::object for_version(py::handle self, py::handle v1, py::handle v2) {
    return self.attr("config_version_check")("v1"_a = v1, "v2"_a = v2);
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
    for (py::handle aggregator : aggregators) aggregator.attr("computed_config_update_handler")(user...);
}

}  // namespace aggregator::handlers
