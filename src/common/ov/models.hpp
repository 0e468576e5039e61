// Model classes declared through the framework's metaclass; a part of ov.hpp.
#pragma once

#include "receivers.hpp"

namespace ov {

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

}  // namespace ov
