// Calling Python from C++: attributes, arguments, results; a part of ov.hpp.
#pragma once

#include "names.hpp"

namespace ov {

// `callable(*args, **kwargs)` with pybind11 keyword literals, e.g.
//   ov::call(ov::models("CharField"), "max_length"_a = 30)
// Keyword literals may be named once and reused (`auto null = "null"_a = true;`):
// pybind11 only recognises keyword rvalues, so each is passed as a copy.
template <class... A>
py::object call(py::handle callable, A&&... a) {
    return callable(std::decay_t<A>(a)...);
}

// A model field: `cls` is a name of django.db.models ("CharField") or
// "module:Name" for fields of other packages ("netfields:InetAddressField").
py::handle field_class(const char* cls);
template <class... A>
py::object Field(const char* cls, A&&... a) {
    return call(field_class(cls), std::forward<A>(a)...);
}

// Python's getattr(obj, attr, default): only AttributeError gives the default,
// every other error propagates (pybind11's own getattr swallows everything).
// A missing related row (the framework's ObjectDoesNotExist, which is also an
// AttributeError) is an error here, not an absent attribute: a caller for
// whom a missing related row counts as absent catches it itself.
// Whether `obj`'s class (through its bases) holds `member` itself under
// `attr`, as stored there: not replaced or overridden.
bool class_member_is(py::handle obj, const char* attr, py::handle member);
py::object getattr_or(py::handle obj, py::handle attr, py::handle dflt);
py::object getattr_or(py::handle obj, const char* attr, py::handle dflt);

// The related part `accessor` of `obj` (a relation, a reverse one-to-one or
// a child row of a concrete kind), or None when it is absent: its id is
// unset or its row is missing, which the framework reports as its
// ObjectDoesNotExist (the missing-related-row error among them). Every
// other error, an AttributeError of a faulty property or a failing query
// above all, propagates rather than make a part look absent. A caller for
// whom an object without the attribute at all has no such part either
// passes `Absent::or_no_attribute`.
enum class Absent { row, or_no_attribute };
py::object part_or_none(py::handle obj, const char* accessor, Absent absent = Absent::row);

// True when the pending error, held in `e`, is an instance of `exc_type`
// (subclasses included).
inline bool is(const py::error_already_set& e, py::handle exc_type) {
    return e.matches(exc_type);
}

}  // namespace ov
