// The helper layer shared by the four model modules.
//
// Everything a model module repeats lives here: looking up Python names once,
// turning C++ functions into Python callables that the framework can bind,
// serialise and introspect, declaring model classes through Django's metaclass,
// raising validation errors, and guards for locks and transactions.
//
// Rules the layer keeps so the modules do not have to think about them:
//  * no py::object lives in a static (their destructors would run after the
//    interpreter is gone); cached names are leaked handles;
//  * every C++ exception is turned into a Python exception at the boundary,
//    a pending Python error is never swallowed;
//  * functions get a real `__module__`/`__qualname__` and a text signature,
//    so migrations can import callable defaults and `inspect.signature` works
//    on receivers; the docstring a declaration gives follows the signature,
//    so help() shows both.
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

// ---------------------------------------------------------------- names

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

// ---------------------------------------------------------------- calling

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

// ---------------------------------------------------------------- functions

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

// ---------------------------------------------------------------- receivers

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

// ---------------------------------------------------------------- models

// A class made the way a `class` statement makes it: a namespace filled in
// declaration order, then the metaclass called once. Fields and managers must
// be constructed in declaration order (Django orders them by creation
// counter), which a sequence of `.field(...)` calls does naturally.
class ClassDecl {
public:
    ClassDecl(py::module_& module, const char* name, py::tuple bases);
    ClassDecl(py::module_& module, const char* name, std::initializer_list<py::handle> bases);

    ClassDecl& field(const char* name, py::object field) { return set(name, std::move(field)); }
    ClassDecl& set(const char* name, py::object value);

    template <auto F>
    ClassDecl& method(const char* name, const char* signature = nullptr, const char* doc = nullptr) {
        set(name, ov::method<F>(module_, name, signature, doc));
        return owned<F>(name);
    }
    template <Unary F>
    ClassDecl& property(const char* name, const char* doc = nullptr) {
        return set(name, ov::property<F>(module_, name, doc));
    }
    template <auto F>
    ClassDecl& classmethod(const char* name, const char* signature = nullptr, const char* doc = nullptr) {
        set(name, ov::classmethod<F>(module_, name, signature, doc));
        return owned<F>(name);
    }
    template <auto F>
    ClassDecl& staticmethod(const char* name, const char* signature = nullptr, const char* doc = nullptr) {
        set(name, ov::staticmethod<F>(module_, name, signature, doc));
        return owned<F>(name);
    }

    // `class Meta:` with the given options, e.g. meta("app_label"_a = "ovcore").
    template <class... A>
    ClassDecl& meta(A&&... options) {
        return set("Meta", make_meta(py::dict(std::forward<A>(options)...)));
    }

    // Calls the metaclass (the type of the first base), binds the class as
    // a module attribute and returns it.
    py::object create();

    py::dict& ns() { return ns_; }

private:
    py::object make_meta(py::dict options);

    // The member's calls are worded with the class's name, as CPython words
    // them for a method.
    template <auto F>
    ClassDecl& owned(const char* name) {
        detail::member_info<F>.owned_by(name_ + "." + name);
        return *this;
    }

    py::module_& module_;
    std::string name_;
    py::tuple bases_;
    py::dict ns_;
};

// Read-only view models: an unmanaged model over a database view that
// extends a real model by table inheritance. Django's delete would collect
// and delete the parent rows too, while the view's rule only cancels the
// view's own row. The guard refuses both an instance's delete and, through a
// pre-delete receiver (`receiver_name`, bound on the module), a delete of the
// view's rows by any queryset, with a clear error before any row is touched.
// The view's parent link should not cascade (DO_NOTHING), so deleting the
// real row does not reach the view.
void guard_read_only_view(py::module_& module, py::handle cls, const char* receiver_name);

// Plain class (Meta classes, managers): type(name, bases, ns) with __module__.
py::object make_class(py::module_& module, const char* name, py::tuple bases, py::dict ns);

// Keeps an object created at load (a class for `super()`, the module itself):
// a leaked handle,
// filled once by the module body.
class Ref {
public:
    void set(py::handle cls) {
        cls.inc_ref();
        ptr_ = cls.ptr();
    }
    py::handle get() const {
        if (!ptr_) throw py::type_error("used before its module finished loading");
        return ptr_;
    }

private:
    PyObject* ptr_ = nullptr;
};

// super(cls, self).<attr>: reach the parent's implementation through the MRO.
py::object super_attr(const Ref& cls, py::handle self, py::handle attr);
py::object super_attr(const Ref& cls, py::handle self, const char* attr);

// `__getattr__` that forwards reads of `names` to the object found at the
// instance's attribute `via` (a status row, say). Any other name fails with a
// plain AttributeError, raised without a C++ exception because Django, copy
// and pickle probe many missing names. When the missing name is a descriptor
// of the class (a relation or property whose getter raised AttributeError,
// e.g. a related object that does not exist), the caller sees that error.
// A class made by ClassDecl reads its attributes through a lookup that runs
// such a descriptor once and keeps its error; only a class derived outside
// the helper layer falls back to asking the descriptor again.
// Only reads are forwarded: writes land on the instance as usual.
py::object forwarding_getattr(py::handle module, const char* via,
                              std::initializer_list<const char*> names);

namespace detail {
// Gives a class whose `__getattr__` is a forwarding one the lookup above
// (ClassDecl::create does this for every class it makes).
void install_forwarding_lookup(py::handle cls);
}

// ---------------------------------------------------------------- errors

// Raises django.core.exceptions.ValidationError(arg, **kwargs).
[[noreturn]] void raise_validation_error(py::handle arg);

// Messages gathered per field (or under NON_FIELD_ERRORS) and raised once.
class ErrorCollector {
public:
    ErrorCollector();
    void add(const char* field, const std::string& message);
    void add(py::handle field, py::handle message);
    bool empty() const { return py::len(errors_) == 0; }
    py::dict& dict() { return errors_; }
    void raise_if_any();  // raises ValidationError(dict of lists) when not empty

private:
    py::dict errors_;
};

// ---------------------------------------------------------------- guards

// Holds the named cross-process lock (orvane.locking) for a scope. The
// release never throws and preserves an error that is already pending.
class NamedLock {
public:
    explicit NamedLock(py::object lock_name);
    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

private:
    py::object name_;
};

// Runs `body` inside a context manager, always calling `__exit__` with the
// exception that left the body (C++ exceptions converted to Python first),
// as a `with` statement does.
template <class Body>
py::object with(py::object cm, Body&& body);

py::object atomic();  // django.db.transaction.atomic()

template <class Body>
py::object with(py::object cm, Body&& body) {
    py::object exit = cm.attr("__exit__");
    cm.attr("__enter__")();
    py::object result;
    try {
        result = body();
    } catch (...) {
        py::error_already_set err = detail::current_as_python();
        // An error raised from C++ has no traceback yet: pass None, as a
        // null handle cannot be converted into a call argument.
        py::handle trace = err.trace() ? py::handle(err.trace()) : py::handle(Py_None);
        py::object suppress = exit(err.type(), err.value(), trace);
        if (PyObject_IsTrue(suppress.ptr()) == 1) return py::none();
        throw err;
    }
    exit(py::none(), py::none(), py::none());
    return result ? result : py::none();
}

// ---------------------------------------------------------------- values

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

// ---------------------------------------------------------------- queries

// A condition on rows of `model` that holds where any of `conditions` does,
// each tested in its own subquery (`pk__in`). Conditions joined by OR over
// several relations make one join per relation and multiply their rows
// before DISTINCT folds them again; one subquery per relation reads only
// the rows that match. Each condition's lookups still meet one related row.
py::object any_of_related(py::handle model, std::initializer_list<py::object> conditions);
py::object any_of_related(py::handle model, const std::vector<py::object>& conditions);

// A model's table and one of its fields' column, quoted for SQL text on
// `connection` (a database connection of the framework).
std::string quoted_table(py::handle connection, py::handle model);
std::string quoted_column(py::handle connection, py::handle model, const char* field);

}  // namespace ov

// "name"_n everywhere, as pybind11's "name"_a.
using namespace ov::literals;

#include "binder.hpp"
