/*
 * Gives C++ code the Python and Django operations it needs: cached name lookup, method calls,
 * class building, builtin functions, signal receivers, validation errors, locks and query
 * conditions. Python and Django names are mostly resolved through `name`, whose process-wide map
 * holds each found object for good. Failures travel as py::error_already_set between C++
 * functions, and as a null result with the error set in functions that CPython calls itself. A
 * model class is gathered in a ClassDecl and made by `create`, which also installs the attribute
 * lookup that goes with `forwarding_getattr`, so that hook must be in the namespace before
 * `create` runs. No lock guards the map or the Python calls: callers must hold the GIL.
 */
#include "ov.hpp"
#include "orm/compat.hpp"

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace ov {

// ---------------------------------------------------------------- names

py::object import(const char* module) { return py::module_::import(module); }

namespace {
// "module:attr" keys, looked up without building a string per call.
struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
};
// Both functors need `is_transparent` before the map's find() accepts a string_view; with only one
// of them, a lookup would need a std::string key again.
struct KeyEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// Values are leaked references; the map itself owns no Python object, so its
// destruction at process exit touches nothing of the interpreter.
std::unordered_map<std::string, PyObject*, KeyHash, KeyEq>& name_cache() {
    // Allocated once and never deleted, so code that still runs during static destruction can
    // reach the map.
    static auto* cache = new std::unordered_map<std::string, PyObject*, KeyHash, KeyEq>();
    return *cache;
}
}  // namespace

namespace detail {
// The caller owns the returned reference. Equal texts give the same string object, which lets dict
// lookups match keys by pointer.
PyObject* intern(const char* text) {
    PyObject* p = PyUnicode_InternFromString(text);
    if (!p) throw py::error_already_set();
    return p;
}
PyObject* intern_tuple(std::initializer_list<const char*> texts) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(texts.size()));
    if (!t) throw py::error_already_set();
    Py_ssize_t i = 0;
    for (const char* text : texts) {
        PyObject* s = PyUnicode_InternFromString(text);
        if (!s) {
            // Slots not filled yet are null, which a tuple's deallocation accepts, so this one
            // release also drops the strings stored so far.
            Py_DECREF(t);
            throw py::error_already_set();
        }
        // SET_ITEM takes over the reference, so the string must not be released here as well.
        PyTuple_SET_ITEM(t, i++, s);
    }
    return t;
}
}  // namespace detail

// Lays out the receiver, the positional arguments and then the keyword values in one array, with
// `kwnames` naming the last ones in the same order. The array only borrows its entries, so the
// caller's objects must outlive the call. Two positional arguments and one keyword give n = 4; at
// most 15 arguments fit beside the receiver.
py::object call_method(py::handle obj, py::handle method, std::initializer_list<py::handle> args,
                       py::handle kwnames, std::initializer_list<py::handle> kwvalues) {
    const size_t nk = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
    // The callee takes the number of keyword values from the length of `kwnames`; with too few
    // values it would read array slots that were never written.
    if (nk != kwvalues.size()) throw std::logic_error("call_method: keyword names and values differ in number");
    constexpr size_t kMax = 16;
    const size_t n = 1 + args.size() + nk;
    if (n > kMax) throw std::logic_error("call_method: too many arguments");
    PyObject* stack[kMax];
    size_t i = 0;
    stack[i++] = obj.ptr();
    for (py::handle a : args) stack[i++] = a.ptr();
    for (py::handle v : kwvalues) stack[i++] = v.ptr();
    // The count covers the receiver and the positional arguments but not the keyword values. The
    // offset flag allows the callee to overwrite stack[0] for the length of the call, which does
    // no harm to a local array.
    PyObject* r = PyObject_VectorcallMethod(method.ptr(), stack, (1 + args.size()) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            nk ? kwnames.ptr() : nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Returns a borrowed handle that stays valid for the life of the process, because the map's
// reference is never released. The object is fixed at the first lookup: rebinding the attribute on
// its module later is not noticed here.
py::handle name(const char* module, const char* attr) {
    char buf[256];
    size_t lm = std::strlen(module), la = std::strlen(attr);
    std::string long_key;
    std::string_view key;
    // The key needs no terminator, as the view carries its length: "django.db.models" and "Q" take
    // 16 + 1 + 1 = 18 bytes. Keys of more than 256 bytes go through the heap.
    if (lm + la + 1 <= sizeof buf) {
        std::memcpy(buf, module, lm);
        buf[lm] = ':';
        std::memcpy(buf + lm + 1, attr, la);
        key = std::string_view(buf, lm + la + 1);
    } else {
        long_key = std::string(module) + ':' + attr;
        key = long_key;
    }
    auto& cache = name_cache();
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    // An import can run Python code that calls back into this function and changes the map, so no
    // iterator is used after this point. A failed import or a missing attribute throws before
    // anything is stored, and the next call tries again.
    py::object value = import(module).attr(attr);
    PyObject* p = value.release().ptr();
    // If the same key was added during the import, emplace keeps the earlier entry. The reference
    // in `p` is leaked either way, so the returned handle is valid in both cases.
    cache.emplace(std::string(key), p);
    return p;
}

py::handle builtins(const char* attr) { return name("builtins", attr); }
py::handle models(const char* attr) { return name("django.db.models", attr); }

void bind_imports(py::module_& into, std::initializer_list<ImportRow> rows) {
    for (const ImportRow& row : rows) {
        py::object mod = import(row.module);
        // With no names listed, the module itself is bound under the last part of its path:
        // "django.utils.timezone" becomes `timezone`, where a plain Python import would bind
        // `django`.
        if (row.names.size() == 0) {
            std::string full(row.module);
            auto dot = full.rfind('.');
            std::string last = dot == std::string::npos ? full : full.substr(dot + 1);
            into.attr(last.c_str()) = mod;
            continue;
        }
        for (const char* n : row.names) {
            // "Name as Alias" binds the name under another name.
            std::string source(n), target(n);
            // For "Settings as Conf" the match is at 8, so the target is the text from 12 on,
            // "Conf", and the source is cut to its first 8 characters, "Settings".
            auto as = source.find(" as ");
            if (as != std::string::npos) {
                target = source.substr(as + 4);
                source.resize(as);
            }
            // Tested first so that a missing name raises ImportError, as Python's from-import
            // does; reading the attribute directly would raise AttributeError.
            if (!py::hasattr(mod, source.c_str())) {
                std::string msg = "cannot import name '";
                msg += source;
                msg += "' from '";
                msg += row.module;
                msg += "'";
                PyErr_SetString(PyExc_ImportError, msg.c_str());
                throw py::error_already_set();
            }
            into.attr(target.c_str()) = mod.attr(source.c_str());
        }
    }
}

py::object module_logger(py::module_& m) {
    return import("logging").attr("getLogger")(m.attr("__name__"));
}

// A name without a colon is taken from django.db.models; "package.fields:MoneyField" is looked up
// in the module before the colon. The local strings may go afterwards, since `name` stores its own
// copy of the key.
py::handle field_class(const char* cls) {
    std::string spec(cls);
    auto colon = spec.find(':');
    if (colon == std::string::npos) return models(cls);
    std::string mod = spec.substr(0, colon), attr = spec.substr(colon + 1);
    return name(mod.c_str(), attr.c_str());
}

namespace {
// Looked up before the attribute is read: no import may run while its
// error is pending.
py::handle missing_row_error() { return name("django.core.exceptions", "ObjectDoesNotExist"); }

// Takes over the reference `r`; null means that an error is pending. Django's error for a missing
// related row derives from both ObjectDoesNotExist and AttributeError, hence the second test: a
// missing row is raised to the caller and does not pass for a missing attribute.
py::object attribute_or(PyObject* r, py::handle missing_row, py::handle dflt) {
    if (r) return py::reinterpret_steal<py::object>(r);
    if (PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(missing_row.ptr())) {
        PyErr_Clear();
        return py::reinterpret_borrow<py::object>(dflt);
    }
    throw py::error_already_set();
}
}  // namespace

py::object getattr_or(py::handle obj, py::handle attr, py::handle dflt) {
    py::handle missing_row = missing_row_error();
    return attribute_or(PyObject_GetAttr(obj.ptr(), attr.ptr()), missing_row, dflt);
}

py::object getattr_or(py::handle obj, const char* attr, py::handle dflt) {
    py::handle missing_row = missing_row_error();
    return attribute_or(PyObject_GetAttrString(obj.ptr(), attr), missing_row, dflt);
}

// Treats a missing row the other way round from `getattr_or`: it gives None. An AttributeError
// that is not a missing row gives None only with `or_no_attribute`; without it, a misspelt
// accessor still raises.
py::object part_or_none(py::handle obj, const char* accessor, Absent absent) {
    py::handle missing_row = missing_row_error();
    PyObject* r = PyObject_GetAttrString(obj.ptr(), accessor);
    if (r) return py::reinterpret_steal<py::object>(r);
    if (PyErr_ExceptionMatches(missing_row.ptr()) ||
        (absent == Absent::or_no_attribute && PyErr_ExceptionMatches(PyExc_AttributeError))) {
        PyErr_Clear();
        return py::none();
    }
    throw py::error_already_set();
}

// ---------------------------------------------------------------- functions

namespace detail {

py::object make_builtin(py::handle module, const char* name, PyCFunction fn, int flags,
                        const char* signature, const char* doc_text) {
    // "name(sig)\n--\n\n" is CPython's text-signature convention; it gives
    // inspect.signature something to read (Django inspects receivers).
    std::string doc(name);
    doc += signature;
    doc += "\n--\n\n";
    if (doc_text) doc += doc_text;
    // CPython keeps the pointer to this definition without copying it, so the definition and both
    // strings have to live as long as the function. They are never freed.
    auto* def = new PyMethodDef{};
    def->ml_name = (new std::string(name))->c_str();
    def->ml_meth = fn;
    def->ml_flags = flags;
    def->ml_doc = (new std::string(std::move(doc)))->c_str();
    py::object modname = module.attr("__name__");
    // The module becomes the function's self, which `fn` receives as its first argument, and the
    // function holds a reference to it.
    PyObject* f = PyCFunction_NewEx(def, module.ptr(), modname.ptr());
    if (!f) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
}

// Call this only inside a catch block: the bare `throw` raises the exception in hand again, and
// with none the process terminates. The Python and pybind11 handlers must stay ahead of
// std::exception, their base, or a KeyError would come out as a RuntimeError.
py::error_already_set current_as_python() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        return std::move(e);
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception");
    }
    // The constructor moves the error set just above from the interpreter's indicator into the
    // returned object.
    return py::error_already_set();
}

}  // namespace detail

// ---------------------------------------------------------------- receivers

void connect(py::handle signal, py::handle receiver, py::handle sender) {
    // Django holds receivers by weak reference unless told otherwise; a function that nothing else
    // refers to would then be collected and the signal would silently stop reaching it.
    signal.attr("connect")(receiver, "sender"_a = sender, "weak"_a = false);
}

// ---------------------------------------------------------------- models

py::object make_class(py::module_& module, const char* name, py::tuple bases, py::dict ns) {
    // `ns` refers to the caller's own dict, so these entries appear there too. The class is only
    // returned; binding it in the module is up to the caller.
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = name;
    compat::keep_alters_data(bases, ns, name);
    return builtins("type")(name, bases, ns);
}

ClassDecl::ClassDecl(py::module_& module, const char* name, py::tuple bases)
    : module_(module), name_(name), bases_(std::move(bases)) {
    // Django's model metaclass takes `__module__` out of the namespace and finds the model's app
    // by it, so the entry must exist before the class is made.
    ns_["__module__"] = module.attr("__name__");
    ns_["__qualname__"] = name;
}

ClassDecl::ClassDecl(py::module_& module, const char* name, std::initializer_list<py::handle> bases)
    : module_(module), name_(name) {
    py::tuple t(bases.size());
    size_t i = 0;
    for (py::handle b : bases) t[i++] = py::reinterpret_borrow<py::object>(b);
    bases_ = std::move(t);
    ns_["__module__"] = module.attr("__name__");
    ns_["__qualname__"] = name;
}

// A later value for the same name replaces the earlier one. Nothing takes effect on a class until
// `create` passes the namespace on.
ClassDecl& ClassDecl::set(const char* name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
}

// The Meta class is returned, not stored: it counts only once it is put into the namespace. The
// caller's `options` dict gains the two entries written here.
py::object ClassDecl::make_meta(py::dict options) {
    std::string qual = name_ + ".Meta";
    options["__module__"] = module_.attr("__name__");
    options["__qualname__"] = qual;
    return builtins("type")("Meta", py::tuple(), options);
}

py::object ClassDecl::create() {
    if (bases_.empty()) throw py::type_error("a model class needs a base");
    // Calling the first base's own metaclass sends a Django model base through ModelBase, which
    // sets up the fields and registers the model.
    py::handle metaclass = reinterpret_cast<PyObject*>(Py_TYPE(bases_[0].ptr()));
    compat::keep_alters_data(bases_, ns_, name_);
    py::object cls = metaclass(name_.c_str(), bases_, ns_);
    // Needs the finished type, because it changes a type slot; it leaves a class without the
    // forwarding `__getattr__` as it is.
    detail::install_forwarding_lookup(cls);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

namespace {

[[noreturn]] void refuse_view_delete(py::handle model) {
    py::object meta = model.attr("_meta");
    py::list parents = meta.attr("get_parent_list")();
    // A view OpenOrder with the parent Order gives "OpenOrder is a read-only view; delete the
    // Order itself instead."; without a parent model the text says "underlying rows".
    std::string msg = str(meta.attr("object_name")) + " is a read-only view; delete the ";
    msg += parents.empty() ? std::string("underlying rows") : str(parents[0].attr("__name__"));
    msg += " itself instead.";
    PyErr_SetString(name("django.db.utils", "NotSupportedError").ptr(), msg.c_str());
    throw py::error_already_set();
}

py::object view_instance_delete(py::handle self, py::args, py::kwargs) {
    refuse_view_delete(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
}

py::object view_queryset_delete(py::handle self, py::args, py::kwargs) { refuse_view_delete(self.attr("model")); }

// Signals pass `sender` by keyword. The error raised here leaves Django's `send` and so stops the
// delete that sent the signal.
py::object refuse_view_rows_delete(py::args, py::kwargs kwargs) { refuse_view_delete(kwargs["sender"]); }

}  // namespace

void guard_read_only_view(py::module_& module, py::handle cls, const char* receiver_name) {
    // The default manager refuses before Django opens its delete
    // transaction, so the caller's transaction stays usable; the receiver
    // catches every other way of reaching the rows (base and related managers).
    py::object qs_cls = getattr_or(module, "ReadOnlyViewQuerySet", py::none());
    // The class is kept as a module attribute, so further views guarded in the same module share
    // it.
    if (qs_cls.is_none()) {
        py::dict ns;
        ns["__doc__"] = py::str("Query set of a read-only view: deleting its rows is refused.");
        ns["delete"] = method<&view_queryset_delete>(module, "delete", nullptr,
                                                     "Refuse with NotSupportedError: the view's rows are read-only.");
        qs_cls = make_class(module, "ReadOnlyViewQuerySet", py::make_tuple(models("QuerySet")), ns);
        module.attr("ReadOnlyViewQuerySet") = qs_cls;
    }
    // add_to_class runs the manager's own contribution step, which ties it to the model; a plain
    // attribute assignment would leave it without one.
    cls.attr("add_to_class")("objects", qs_cls.attr("as_manager")());
    // An instance's delete() does not go through the query set's delete(), so it has to be
    // replaced separately.
    cls.attr("delete") = compat::marked_override(
        cls.attr("__bases__"), "delete"_n,
        method<&view_instance_delete>(module, "delete", nullptr,
                                      "Refuse with NotSupportedError: delete the row of the model the view extends."),
        str(cls.attr("__name__")));
    py::object receiver = function<&refuse_view_rows_delete>(
        module, receiver_name, "(sender, **kwargs)",
        "Pre-delete receiver: refuse with NotSupportedError any delete that reaches the view's rows.");
    module.attr(receiver_name) = receiver;
    // With the view's class as sender, pre_delete signals of other models do not reach this
    // receiver.
    connect(name("django.db.models.signals", "pre_delete"), receiver, cls);
}

// Does what `super(cls, self).attr` does in Python. `cls` must be the class that defines the
// calling method: with type(self), a call on a subclass instance would find the same method again
// and recurse without end.
py::object super_attr(const Ref& cls, py::handle self, py::handle attr) {
    PyObject* sup = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), cls.get().ptr(),
                                                 self.ptr(), nullptr);
    if (!sup) throw py::error_already_set();
    PyObject* r = PyObject_GetAttr(sup, attr.ptr());
    Py_DECREF(sup);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object super_attr(const Ref& cls, py::handle self, const char* attr) {
    py::str key(attr);
    return super_attr(cls, self, py::handle(key));
}

namespace {

struct ForwardSpec {
    PyObject* via;  // interned attribute name, leaked
    // These view the characters given to `forwarding_getattr` and copy nothing, so the texts must
    // last as long as the process, as string literals do.
    std::unordered_set<std::string_view> names;
};

constexpr const char* kForwardCapsule = "ov.forward";

// Reads `attr` from the object at the instance's forwarding attribute.
PyObject* forward(const ForwardSpec* spec, PyObject* self, PyObject* attr) {
    // `via` is read with the full attribute lookup, so it must not be among the forwarded names:
    // when missing, it would be forwarded to itself endlessly. An error at either step goes to the
    // caller as it is.
    PyObject* target = PyObject_GetAttr(self, spec->via);
    if (!target) return nullptr;
    PyObject* value = PyObject_GetAttr(target, attr);
    Py_DECREF(target);
    return value;
}

bool forwarded(const ForwardSpec* spec, PyObject* attr) {
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(attr, &len);
    if (!text) {
        // A string with no UTF-8 form, such as one with a lone surrogate, cannot equal a forwarded
        // name. The encoding error is dropped so that the caller can restore the one it holds
        // aside.
        PyErr_Clear();
        return false;
    }
    return spec->names.count(std::string_view(text, static_cast<size_t>(len))) > 0;
}

// The capsule arrives as the builtin's self, and the instance and the attribute name as its two
// arguments. A forwarded name is read from the target; for another name, a descriptor on the class
// is run again so that its own error, not a general one, reaches the caller.
PyObject* forwarding_getattr_impl(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "__getattr__ takes exactly one argument");
        return nullptr;
    }
    PyObject* self = args[0];
    PyObject* attr = args[1];
    auto* spec = static_cast<ForwardSpec*>(PyCapsule_GetPointer(capsule, kForwardCapsule));
    if (!spec) return nullptr;
    if (!PyUnicode_Check(attr)) {
        PyErr_SetString(PyExc_TypeError, "attribute name must be a string");
        return nullptr;
    }
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(attr, &len);
    if (!text) return nullptr;
    if (spec->names.count(std::string_view(text, static_cast<size_t>(len)))) return forward(spec, self, attr);
    PyTypeObject* type = Py_TYPE(self);
    PyObject* descr = _PyType_Lookup(type, attr);  // borrowed, sets no error
    if (descr && Py_TYPE(descr)->tp_descr_get) {
        // The lookup gave a borrowed reference, and the getter may run code that removes the
        // attribute from the class, so the descriptor is held during the call.
        Py_INCREF(descr);
        PyObject* value = Py_TYPE(descr)->tp_descr_get(descr, self, reinterpret_cast<PyObject*>(type));
        Py_DECREF(descr);
        return value;
    }
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", type->tp_name, attr);
    return nullptr;
}

}  // namespace

namespace {

// The class's forwarding spec, when its `__getattr__` is the forwarding one.
const ForwardSpec* spec_of(PyTypeObject* type) {
    // Recognizes the hook by its build: an instance method around a builtin whose self is a
    // capsule with this name. The lookup follows the base classes, so an inherited hook counts
    // too. Any other `__getattr__` gives null with no error set.
    PyObject* m = _PyType_Lookup(type, "__getattr__"_n.ptr());  // borrowed
    if (!m || Py_TYPE(m) != &PyInstanceMethod_Type) return nullptr;
    PyObject* fn = PyInstanceMethod_GET_FUNCTION(m);
    if (!PyCFunction_Check(fn)) return nullptr;
    PyObject* cap = PyCFunction_GET_SELF(fn);
    if (!cap || !PyCapsule_IsValid(cap, kForwardCapsule)) return nullptr;
    return static_cast<const ForwardSpec*>(PyCapsule_GetPointer(cap, kForwardCapsule));
}

// The attribute lookup of a class with a forwarding `__getattr__`: the
// ordinary lookup first, and only its "no such attribute" handed on. Python's
// own hook clears the error of a descriptor that raised AttributeError and
// calls `__getattr__`, which could then only run the descriptor again (and
// its queries) to give the caller the descriptor's own error.
PyObject* forwarding_getattro(PyObject* self, PyObject* attr) {
    PyObject* r = PyObject_GenericGetAttr(self, attr);
    // A found value, or an error of another kind such as a failed query, goes straight back.
    if (r || !PyErr_ExceptionMatches(PyExc_AttributeError)) return r;
    // The class lookup clears a pending error when it misses a base's dict:
    // hold the error aside meanwhile.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    const ForwardSpec* spec = spec_of(Py_TYPE(self));
    if (!spec || !PyUnicode_Check(attr) || !forwarded(spec, attr)) {
        // Puts the first error back with its traceback, so a property that raised AttributeError
        // is reported as itself and has run only once.
        PyErr_Restore(type, value, trace);
        return nullptr;
    }
    // The name is forwarded, so the first error is dropped; if the target lacks the name as well,
    // `forward` sets an error of its own.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    return forward(spec, self, attr);
}

}  // namespace

void detail::install_forwarding_lookup(py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (!PyType_Check(cls.ptr()) || !spec_of(type)) return;
    // Only over Python's own hook (a class that defines `__getattribute__`
    // keeps it).
    PyObject* ga = _PyType_Lookup(type, "__getattribute__"_n.ptr());
    PyObject* generic = _PyType_Lookup(&PyBaseObject_Type, "__getattribute__"_n.ptr());
    if (ga != generic) return;
    // CPython works this slot out anew when `__getattr__` or `__getattribute__` is assigned on the
    // class later, which replaces this function; set the hooks before this point.
    type->tp_getattro = &forwarding_getattro;
}

py::object forwarding_getattr(py::handle module, const char* via,
                              std::initializer_list<const char*> names) {
    auto* spec = new ForwardSpec{};
    spec->via = PyUnicode_InternFromString(via);
    if (!spec->via) throw py::error_already_set();
    for (const char* n : names) spec->names.emplace(n);
    // The null destructor means the spec is never freed, so a pointer taken from the capsule stays
    // good for the life of the process.
    PyObject* capsule = PyCapsule_New(spec, kForwardCapsule, nullptr);
    if (!capsule) throw py::error_already_set();
    auto cap = py::reinterpret_steal<py::object>(capsule);
    // One static definition serves all classes that use the hook; what differs between them is the
    // capsule passed as self.
    static PyMethodDef def = {
        "__getattr__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&forwarding_getattr_impl)),
        METH_FASTCALL,
        "__getattr__(self, attr, /)\n--\n\n"
        "Return a status field read from the status row; any other missing name raises AttributeError."};
    py::object modname = module.attr("__name__");
    PyObject* fn = PyCFunction_NewEx(&def, cap.ptr(), modname.ptr());
    if (!fn) throw py::error_already_set();
    auto f = py::reinterpret_steal<py::object>(fn);
    // A builtin found on a class does not bind to the instance. This wrapper does bind it, which
    // is how the instance becomes args[0].
    PyObject* m = PyInstanceMethod_New(f.ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

// ---------------------------------------------------------------- errors

[[noreturn]] void raise_validation_error(py::handle arg) {
    py::object exc = name("django.core.exceptions", "ValidationError")(arg);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

ErrorCollector::ErrorCollector() = default;

void ErrorCollector::add(const char* field, const std::string& message) {
    add(py::str(field), py::str(message));
}

void ErrorCollector::add(py::handle field, py::handle message) {
    // Values must be lists: a tuple would be read as one message.
    if (!errors_.contains(field)) errors_[field] = py::list();
    // The cast gives another reference to the stored list, not a copy, so the append is seen in
    // `errors_`. Two messages for one field end up as {"name": ["first", "second"]}.
    errors_[field].cast<py::list>().append(message);
}

void ErrorCollector::raise_if_any() {
    // One ValidationError carries the messages of all fields; with none collected, the call does
    // nothing.
    if (!empty()) raise_validation_error(errors_);
}

// ---------------------------------------------------------------- guards

NamedLock::NamedLock(py::object lock_name) : name_(std::move(lock_name)) {
    // If locking raises, the constructor does not complete and the destructor never runs, so a
    // lock that was not gained is not released.
    name("orvane.locking", "lock")(name_);
}

NamedLock::~NamedLock() {
    // The destructor may run while a Python error is being propagated; keep
    // it, and never let the unlock's own failure escape a destructor.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    try {
        name("orvane.locking", "unlock")(name_);
    } catch (py::error_already_set& e) {
        // Hands the failure to Python's unraisable hook, so a failed unlock still leaves a trace.
        e.discard_as_unraisable("releasing a named lock");
    } catch (...) {
    }
    // With no error pending on entry all three are null, and restoring them leaves the indicator
    // clear.
    PyErr_Restore(type, value, trace);
}

// Only makes the context manager; the transaction begins when the caller enters it.
py::object atomic() { return name("django.db.transaction", "atomic")(); }

// ---------------------------------------------------------------- values

py::object uncached_setting(const char* setting) {
    return name("ovsettings.models", "Settings").attr("get_setting"_n)(setting, "cache"_a = false);
}

std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }

bool class_member_is(py::handle obj, const char* attr, py::handle member) {
    py::str key(attr);
    // The stored entry, not what its descriptor gives on the class.
    PyObject* found = _PyType_Lookup(Py_TYPE(obj.ptr()), key.ptr());
    // Compares identity, so an override in a subclass gives false, as does a name the class lacks
    // when `member` is a real object. Attributes set on the instance are not looked at.
    return found == member.ptr();
}

// ---------------------------------------------------------------- queries

py::object any_of_related(py::handle model, const std::vector<py::object>& conditions) {
    py::handle Q = models("Q");
    py::object rows = model.attr("_base_manager");
    py::object joined;
    for (const py::object& condition : conditions) {
        // Each condition gets its own subquery, so conditions A and B become pk in (rows of A) or
        // pk in (rows of B). Joins over to-many relations stay inside the subqueries and cannot
        // repeat rows in the caller's query.
        py::object q = Q("pk__in"_a = rows.attr("filter")(condition).attr("values")("pk"));
        joined = joined ? joined.attr("__or__")(q) : q;
    }
    // With no conditions this is a null object, not a Q that matches nothing; the caller must test
    // for it before use.
    return joined;
}

// The connection quotes the name, so the result fits its database; it belongs in the SQL text, not
// among the parameters.
std::string quoted_table(py::handle connection, py::handle model) {
    return str(connection.attr("ops").attr("quote_name")(model.attr("_meta").attr("db_table")));
}

// `field` is the model's field name, and the column can differ: a foreign key `owner` has the
// column `owner_id` by default.
std::string quoted_column(py::handle connection, py::handle model, const char* field) {
    return str(connection.attr("ops").attr("quote_name")(model.attr("_meta").attr("get_field")(field).attr("column")));
}

py::object any_of_related(py::handle model, std::initializer_list<py::object> conditions) {
    return any_of_related(model, std::vector<py::object>(conditions));
}

}  // namespace ov
