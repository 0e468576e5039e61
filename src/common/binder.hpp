// Binding a member's arguments to its declared parameters.
//
// A member declares its parameters once, in Python's order:
//
//   const ov::MemberSignature get_config_dict_v1_sig{
//       "get_config_dict_v1", {"self", "/", {"expand_related", Py_True}}};
//
// "/" ends the positional-only parameters, "*" starts the keyword-only ones
// and "**name" takes any further keywords. A leading "self" or "cls" is the
// instance or class the calling convention has already split off. The same
// declaration gives the text signature that `inspect.signature` reads
// ("(self, /, expand_related=True)") and binds the arguments of each call,
// with the `TypeError`s CPython raises for a Python function of that
// signature. A MemberSignature, made at namespace scope, is also what the
// callable of that name is given as its text signature when the module
// declares it (ov::method, ov::receiver, ...); a plain Signature only binds
// (members sharing one implementation under several names).
#pragma once

#include "ov.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace ov {

struct Param {
    const char* name;
    PyObject* dflt = nullptr;  // null: required

    Param(const char* n) : name(n) {}  // NOLINT: a bare name reads as a parameter
    Param(const char* n, PyObject* d) : name(n), dflt(d) {}
    Param(const char* n, py::handle d) : name(n), dflt(d.ptr()) {}
};

class Signature {
public:
    // Only plain names and the constants None, True and False are allowed as
    // defaults here, so a declaration can be a namespace-scope constant made
    // before the interpreter is reached; other defaults are read with repr().
    Signature(const char* name, std::initializer_list<Param> params);

    const char* name() const { return name_; }
    // "(self, a, b=None, *, c=1, **kwargs)", without the name.
    const std::string& text() const;

    // The arguments of one call, one per declared parameter after the
    // instance (defaults filled in); further keywords go to `extra` when the
    // declaration takes them, and are refused otherwise.
    std::vector<py::object> bind(const py::args& args, const py::kwargs& kwargs,
                                 py::dict* extra = nullptr) const;

    // A call of the member without its instance (from the class, with no
    // positional argument): the instance's name when the call may give the
    // instance by keyword (it is not positional-only), else null.
    const char* instance_keyword() const { return instance_ && !instance_positional_only_ ? instance_ : nullptr; }
    // Such a call that gives no instance: raises the TypeError CPython raises
    // for it, the instance counted among the missing arguments.
    [[noreturn]] void refuse_without_instance(const py::kwargs& kwargs) const;

    // The same, for structured bindings: `auto [a, b] = sig.take<2>(...)`.
    template <std::size_t N>
    std::array<py::object, N> take(const py::args& args, const py::kwargs& kwargs) const {
        std::vector<py::object> v = bind(args, kwargs);
        if (v.size() != N) throw std::logic_error("take<N> does not match the declaration");
        std::array<py::object, N> out;
        for (std::size_t i = 0; i < N; ++i) out[i] = std::move(v[i]);
        return out;
    }

protected:
    // The text as declared, defaults other than None/True/False not yet written.
    const std::string& declared_text() const { return text_; }

private:
    struct Slot {
        const char* name;
        PyObject* dflt;
        enum Kind { positional_only, positional, keyword_only } kind;
        py::handle key;  // the interned name
    };

    void prepare() const;
    std::vector<py::object> bind(const py::args& args, const py::kwargs& kwargs, py::dict* extra,
                                 bool instance_given) const;
    [[noreturn]] void fail(const std::string& what) const;
    [[noreturn]] void missing(const std::vector<py::object>& out, bool keyword_only, bool instance_given) const;
    std::string count_message(size_t given_args, size_t given_kw) const;

    const char* name_;
    const char* instance_ = nullptr;  // "self" or "cls" when split off
    bool instance_positional_only_ = false;
    const char* var_keyword_ = nullptr;
    mutable std::vector<Slot> slots_;
    mutable std::string text_;
    mutable bool prepared_ = false;
    size_t positional_ = 0;  // slots that take positions
};

// A member's declaration, found by name when its callable is made. Declare
// it at namespace scope: it must outlive the module.
class MemberSignature : public Signature {
public:
    MemberSignature(const char* name, std::initializer_list<Param> params);
};

}  // namespace ov
