// Signal receivers with real signatures, kept alive; a part of ov.hpp.
#pragma once

#include "functions.hpp"

namespace ov {

// Connects `receiver` to `signal` (for `sender` only, unless None). The
// connection holds a strong reference: receivers stay connected for the life
// of the process even if the module attribute is replaced.
void connect(py::handle signal, py::handle receiver, py::handle sender = py::none());

// A module-level receiver: creates the function, binds it as a module
// attribute under `name` and connects it, in one step so the connection
// order is the order of the calls.
template <auto F>
py::object receiver(py::module_& m, const char* name, py::handle signal, py::handle sender = py::none(),
                    const char* doc = nullptr, const char* signature = nullptr) {
    py::object fn = function<F>(m, name, detail::declared_text(name, signature, "(sender, **kwargs)"), doc);
    m.attr(name) = fn;
    connect(signal, fn, sender);
    return fn;
}

}  // namespace ov
