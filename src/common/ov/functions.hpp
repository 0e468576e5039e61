// C++ functions made into Python callables the framework can bind, serialise and introspect; a part of ov.hpp.
#pragma once

#include "calling.hpp"

namespace ov {

// The calling conventions a module function may have:
//   py::object f()                                    no arguments
//   py::object f(py::handle arg)                      exactly one argument
//   py::object f(py::args, py::kwargs)                anything
//   py::object f(py::handle self, py::args, py::kwargs)  method-like: first
//                                                     positional split off
using Nullary = py::object (*)();
using Unary = py::object (*)(py::handle);
using Variadic = py::object (*)(py::args, py::kwargs);
using SelfVariadic = py::object (*)(py::handle, py::args, py::kwargs);

class Signature;

// A wrong call as the binder finds it (ov::Signature): the member's name and
// the text CPython puts after "name() ". As it stands it is that TypeError
// with the bare name; the member's trampoline words it with the member's
// qualified name ("Aggregator.get_lv_records() takes ..."), as CPython words
// it for a method.
class CallError : public py::type_error {
public:
    CallError(const char* member, const std::string& text)
        : py::type_error(std::string(member) + "() " + text), member_(member), text_(text) {}
    const char* member() const { return member_; }
    const std::string& text() const { return text_; }

private:
    const char* member_;
    std::string text_;
};

namespace detail {

// What a callable's trampoline knows of its member: the name it was made
// under, its declaration (when one of that name exists) and, for a member
// of a class, the qualified name "Class.name" (empty for a module function,
// whose qualified name is its name, or when one implementation serves
// members of several classes).
struct MemberInfo {
    const char* name = nullptr;
    const char* text = nullptr;  // the text signature
    const Signature* declaration = nullptr;
    std::string qualname;
    bool shared = false;

    void owned_by(const std::string& owner);
};

template <auto F>
inline MemberInfo member_info;

// The member's qualified name for a call error it raised, or its bare name.
const char* qualified_name(const MemberInfo& member);

// Rethrows `e` worded with the member's qualified name when the member's
// own declaration raised it.
[[noreturn]] void requalified(const MemberInfo& member, const CallError& e);

// A member called from its class without the instance: the instance given
// by keyword, where the declaration lets it be, is taken out of `kwargs`
// and returned; otherwise the TypeError CPython raises for such a call.
py::object instance_by_keyword(const MemberInfo& member, py::kwargs& kwargs);

// A method without arguments (Unary) is declared "(self, /)" or "(self)";
// its wrong calls are bound against that declaration.
void declare_unary_method(MemberInfo& member, const char* name, const char* text);
py::object call_unary_method(const MemberInfo& member, Unary f, PyObject* const* args, Py_ssize_t n,
                             PyObject* kwnames);

// Converts the in-flight C++ exception into py::error_already_set.
py::error_already_set current_as_python();

// Runs `body` and converts every C++ exception into a pending Python error.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        py::object r = body();
        if (!r) return py::none().release().ptr();
        return r.release().ptr();
    } catch (...) {
        current_as_python().restore();
    }
    return nullptr;
}

inline py::kwargs kwargs_of(PyObject* kw) {
    return kw ? py::reinterpret_borrow<py::kwargs>(kw) : py::kwargs();
}

template <auto F>
PyObject* tramp_nullary(PyObject*, PyObject*) noexcept {
    return guarded([] { return F(); });
}
template <auto F>
PyObject* tramp_unary(PyObject*, PyObject* arg) noexcept {
    return guarded([arg] { return F(py::handle(arg)); });
}
template <auto F>
PyObject* tramp_variadic(PyObject*, PyObject* args, PyObject* kw) noexcept {
    return guarded([args, kw]() -> py::object {
        try {
            return F(py::reinterpret_borrow<py::args>(args), kwargs_of(kw));
        } catch (const CallError& e) {
            requalified(member_info<F>, e);
        }
    });
}
// A method without arguments: the call with the instance alone goes
// straight through; any other is bound for its error (or for the instance
// given by keyword).
template <auto F>
PyObject* tramp_method_unary(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kwnames) noexcept {
    if (n == 1 && (!kwnames || PyTuple_GET_SIZE(kwnames) == 0)) return guarded([args] { return F(py::handle(args[0])); });
    return guarded([=] { return call_unary_method(member_info<F>, F, args, n, kwnames); });
}
template <auto F>
PyObject* tramp_self(PyObject*, PyObject* args, PyObject* kw) noexcept {
    return guarded([args, kw]() -> py::object {
        try {
            Py_ssize_t n = PyTuple_GET_SIZE(args);
            if (n < 1) {
                py::kwargs rest = kw ? py::reinterpret_steal<py::kwargs>(PyDict_Copy(kw)) : py::kwargs();
                if (!rest) throw py::error_already_set();
                py::object self = instance_by_keyword(member_info<F>, rest);
                return F(self, py::args(), rest);
            }
            py::handle self = PyTuple_GET_ITEM(args, 0);
            auto rest = py::reinterpret_steal<py::args>(PyTuple_GetSlice(args, 1, n));
            if (!rest) throw py::error_already_set();
            return F(self, rest, kwargs_of(kw));
        } catch (const CallError& e) {
            requalified(member_info<F>, e);
        }
    });
}

// The text signature a callable named `name` gets: that of the member
// declaration of this name (ov::MemberSignature), else `given`, else
// `fallback`. A given text that differs from the declaration is refused at
// load, so the two cannot drift.
const char* declared_text(const char* name, const char* given, const char* fallback);

// The member declaration of this name, or null.
const Signature* declaration(const char* name);

// Builds a builtin function object whose `__self__` is the module (so its
// `__qualname__` is the bare name and migrations can import it) and whose
// `__module__` is the module's import name. The method table entry is leaked
// on purpose: CPython keeps pointing at it for the life of the function.
py::object make_builtin(py::handle module, const char* name, PyCFunction fn, int flags,
                        const char* signature, const char* doc = nullptr);

}  // namespace detail

// A module-level callable (callable default, receiver, helper) named `name`.
// `signature` is the text signature without the name, e.g. "(sender, **kwargs)".
// `doc`, when given, becomes the documentation string after the signature.
template <auto F>
py::object function(py::handle module, const char* name, const char* signature = nullptr,
                    const char* doc = nullptr) {
    using T = decltype(F);
    detail::MemberInfo& member = detail::member_info<F>;
    if (!member.name) {
        member.name = name;
        member.declaration = detail::declaration(name);
        if (std::is_same_v<T, SelfVariadic>) member.text = detail::declared_text(name, signature, "(self, /, *args, **kwargs)");
    }
    if constexpr (std::is_same_v<T, Nullary>) {
        return detail::make_builtin(module, name, &detail::tramp_nullary<F>, METH_NOARGS,
                                    detail::declared_text(name, signature, "()"), doc);
    } else if constexpr (std::is_same_v<T, Unary>) {
        return detail::make_builtin(module, name, &detail::tramp_unary<F>, METH_O,
                                    detail::declared_text(name, signature, "(arg, /)"), doc);
    } else if constexpr (std::is_same_v<T, Variadic>) {
        return detail::make_builtin(module, name,
                                    reinterpret_cast<PyCFunction>(
                                        reinterpret_cast<void (*)()>(&detail::tramp_variadic<F>)),
                                    METH_VARARGS | METH_KEYWORDS,
                                    detail::declared_text(name, signature, "(*args, **kwargs)"), doc);
    } else if constexpr (std::is_same_v<T, SelfVariadic>) {
        return detail::make_builtin(module, name,
                                    reinterpret_cast<PyCFunction>(
                                        reinterpret_cast<void (*)()>(&detail::tramp_self<F>)),
                                    METH_VARARGS | METH_KEYWORDS,
                                    detail::declared_text(name, signature, "(self, /, *args, **kwargs)"), doc);
    } else {
        static_assert(sizeof(T) == 0, "unsupported calling convention");
    }
}

// A function that binds the instance when read from a class (an ordinary
// method). F is SelfVariadic, or Unary for a method without arguments.
template <auto F>
py::object method(py::handle module, const char* name, const char* signature = nullptr,
                  const char* doc = nullptr) {
    py::object fn;
    if constexpr (std::is_same_v<decltype(F), Unary>) {
        const char* text = detail::declared_text(name, signature, "(self, /)");
        detail::declare_unary_method(detail::member_info<F>, name, text);
        fn = detail::make_builtin(module, name,
                                  reinterpret_cast<PyCFunction>(
                                      reinterpret_cast<void (*)()>(&detail::tramp_method_unary<F>)),
                                  METH_FASTCALL | METH_KEYWORDS, text, doc);
    } else {
        fn = function<F>(module, name, signature, doc);
    }
    PyObject* m = PyInstanceMethod_New(fn.ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

// A read-only property; F takes the instance. The property's own
// documentation is its getter's, so `doc` is what help() shows for it.
template <Unary F>
py::object property(py::handle module, const char* name, const char* doc = nullptr) {
    return builtins("property")(function<F>(module, name, "(self, /)", doc));
}

// A class method; F receives the class as its first argument.
template <auto F>
py::object classmethod(py::handle module, const char* name, const char* signature = nullptr,
                       const char* doc = nullptr) {
    return builtins("classmethod")(function<F>(module, name, signature, doc));
}

template <auto F>
py::object staticmethod(py::handle module, const char* name, const char* signature = nullptr,
                        const char* doc = nullptr) {
    return builtins("staticmethod")(function<F>(module, name, signature, doc));
}

}  // namespace ov
