// Python names looked up once and kept as leaked handles; a part of ov.hpp.
#pragma once

#include <pybind11/pybind11.h>
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace ov {

namespace detail {

// A string literal as a template argument, so each distinct name gets its
// own cache slot.
template <std::size_t N>
struct Literal {
    char text[N];
    constexpr Literal(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit by design
};

// One slot per distinct name: constant-initialised to null (no guard, no
// static constructor) and filled on first use, under the GIL. The string is
// leaked, so nothing is released after the interpreter is gone.
template <Literal L>
struct Interned {
    static inline PyObject* ptr = nullptr;
};

PyObject* intern(const char* text);  // a new interned str, or throws

}  // namespace detail

namespace literals {

// "name"_n: the interned Python string for `name`, made once per process,
// e.g. obj.attr("status"_n). Every other .attr("name") builds a new string
// at each call.
template <detail::Literal L>
py::handle operator""_n() {
    PyObject*& p = detail::Interned<L>::ptr;
    if (!p) [[unlikely]]
        p = detail::intern(L.text);
    return p;
}

}  // namespace literals

using namespace literals;

namespace detail {
template <Literal... K>
struct InternedTuple {
    static inline PyObject* ptr = nullptr;
};
PyObject* intern_tuple(std::initializer_list<const char*> texts);  // a new tuple of interned strs
}  // namespace detail

// The keyword names of a call site, as one cached tuple of interned names:
// ov::keywords<"space", "name">().
template <detail::Literal... K>
py::handle keywords() {
    PyObject*& p = detail::InternedTuple<K...>::ptr;
    if (!p) [[unlikely]]
        p = detail::intern_tuple({K.text...});
    return p;
}

// `obj.<method>(*args, **dict(zip(kwnames, kwvalues)))` in one vectorcall,
// without making a bound method or a keyword dict: `method` and `kwnames`
// are interned names ("format"_n, ov::keywords<...>()), as Python's own
// compiled calls use them.
py::object call_method(py::handle obj, py::handle method, std::initializer_list<py::handle> args,
                       py::handle kwnames = py::handle(), std::initializer_list<py::handle> kwvalues = {});

// `import module` (dotted names allowed), returning the module object.
py::object import(const char* module);

// `module.attr` looked up once per process and cached; the handle is borrowed
// and stays valid for the life of the interpreter.
py::handle name(const char* module, const char* attr);

// Frequently used framework names.
py::handle builtins(const char* attr);  // builtins.<attr>
py::handle models(const char* attr);    // django.db.models.<attr>

// One row of an import table: bind `names` of `module` as attributes of `into`.
// An empty list binds the module itself under its last dotted component;
// a name written "Name as Alias" is bound under the alias.
struct ImportRow {
    const char* module;
    std::initializer_list<const char*> names;
};
void bind_imports(py::module_& into, std::initializer_list<ImportRow> rows);

// Module-level logger named after the module's import name.
py::object module_logger(py::module_& m);

}  // namespace ov
