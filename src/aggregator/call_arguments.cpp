// Argument binding for the record's members that take named parameters.
#include "aggregator.hpp"

#include <string>

namespace aggregator {

// The result holds one value per entry of `params`, in that order, with the instance or class left
// out.
std::vector<py::object> bind_call_arguments(const char* func, const py::args& args, const py::kwargs& kwargs,
                                            std::initializer_list<CallParam> params, bool extra_keywords) {
    const size_t n = params.size();
    const size_t given = py::len(args);
    // Counts include the instance or class, as Python's own messages do.
    if (given > n) {
        throw py::type_error(std::string(func) + "() takes " + std::to_string(n + 1) +
                             " positional arguments but " + std::to_string(given + 1) + " were given");
    }
    // A null slot means not given yet. A None passed by the caller is not null, so it is kept and
    // no default replaces it.
    std::vector<py::object> out(n);
    for (size_t i = 0; i < given; ++i) out[i] = args[i];
    size_t i = 0;
    for (const CallParam& p : params) {
        py::str key(p.name);
        if (kwargs.contains(key)) {
            // Slots below `given` were filled by position, so the keyword would be a second value.
            if (i < given) {
                throw py::type_error(std::string(func) + "() got multiple values for argument '" + p.name + "'");
            }
            out[i] = kwargs[key];
        }
        ++i;
    }
    // This runs before the search for missing arguments, so a misspelt required name is reported
    // as unexpected. With `extra_keywords`, unknown names pass but are not in the result.
    if (!extra_keywords) {
        for (auto item : kwargs) {
            std::string key = py::str(item.first);
            bool known = false;
            for (const CallParam& p : params) known = known || key == p.name;
            if (!known) {
                throw py::type_error(std::string(func) + "() got an unexpected keyword argument '" + key + "'");
            }
        }
    }
    i = 0;
    for (const CallParam& p : params) {
        if (!out[i]) {
            // A null default marks a required parameter; one that defaults to None must carry the
            // None object.
            if (!p.dflt) {
                throw py::type_error(std::string(func) + "() missing 1 required argument: '" + p.name + "'");
            }
            out[i] = py::reinterpret_borrow<py::object>(p.dflt);
        }
        ++i;
    }
    return out;
}

}  // namespace aggregator
