// Reading and comparing values; a part of ov.hpp.
#pragma once

#include "guards.hpp"

namespace ov {

// A Python list of the given values, e.g. validators=ov::list(validator).
template <class... A>
py::list list(A&&... items) {
    py::list l;
    (l.append(std::forward<A>(items)), ...);
    return l;
}

// A table of names as a tuple of str, e.g. the lookups of
// prefetch_related(*ov::str_tuple(kPrefetches)).
template <std::size_t N>
py::tuple str_tuple(const char* const (&names)[N]) {
    py::tuple t(N);
    for (std::size_t i = 0; i < N; ++i) t[i] = py::str(names[i]);
    return t;
}

// Python str() of any object, as std::string.
std::string str(py::handle obj);

// A global setting read from the database at each call, past the settings
// cache: a row created right after an operator changed a global default
// takes the new value.
py::object uncached_setting(const char* name);

// `__iter__` of an object that is its own iterator.
inline py::object iterator_itself(py::object self) { return self; }

// Python's `bool(v)`, `item in container`, `a == b` and `a != b`, each with
// the object's own errors propagated (pybind11's casts and operators differ
// in which errors they let through).
inline bool truthy(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool contains(py::handle container, const char* key) { return contains(container, py::str(key)); }
inline bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool differ(py::handle a, py::handle b) { return !equal(a, b); }

}  // namespace ov
