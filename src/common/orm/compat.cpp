#include "orm/compat.hpp"

#include <pybind11/eval.h>

namespace ov::compat {

namespace {

// Makes the thin function; run once per module, the factory kept as a
// leaked handle. The wrapper's `__wrapped__` is the compiled function, so
// inspect.signature and help() read the compiled member's own signature.
PyObject* altering_factory() {
    static PyObject* factory = nullptr;
    if (factory) return factory;
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    py::exec(R"(
import functools

def altering(impl, qualname, alters):
    def method(self, *args, **kwargs):
        return impl(self, *args, **kwargs)
    functools.update_wrapper(method, impl)
    method.__qualname__ = qualname
    method.alters_data = alters
    return method
)",
             scope);
    factory = scope["altering"].ptr();
    Py_INCREF(factory);
    return factory;
}

}  // namespace

py::object marked_override(py::handle bases, py::handle name, py::object member, const std::string& owner) {
    if (!django_at_least(4, 1)) return member;  // 3.2 leaves overrides unmarked
    PyObject* fn = member.ptr();
    if (Py_TYPE(fn) == &PyInstanceMethod_Type) fn = PyInstanceMethod_GET_FUNCTION(fn);
    if (!PyCFunction_Check(fn)) return member;
    // The framework's own rule: the first base that has the name decides.
    for (py::handle base : bases) {
        py::object base_fn = getattr_or(base, name, py::none());
        if (!truthy(base_fn)) continue;
        py::object mark = getattr_or(base_fn, "alters_data", py::none());
        if (mark.is_none()) return member;
        return py::reinterpret_borrow<py::object>(altering_factory())(
            py::reinterpret_borrow<py::object>(fn), owner + "." + str(name), mark);
    }
    return member;
}

void keep_alters_data(py::handle bases, py::dict ns, const std::string& owner) {
    py::list names;
    for (auto item : ns) names.append(item.first);
    for (py::handle key : names) ns[key] = marked_override(bases, key, ns[key], owner);
}

bool django_at_least(int major, int minor) {
    static int running = -1;  // major * 100 + minor, read once
    if (running < 0) {
        auto version = py::reinterpret_borrow<py::tuple>(name("django", "VERSION"));
        running = version[0].cast<int>() * 100 + version[1].cast<int>();
    }
    return running >= major * 100 + minor;
}

py::object exists_query(py::handle query, py::handle alias) {
    if (django_at_least(4, 2)) return query.attr("exists")();
    return query.attr("exists")("using"_a = alias);
}

py::object invalid_message(py::handle field, py::dict params) {
    if (!py::isinstance(field, models("GenericIPAddressField")))
        return field.attr("error_messages").attr("get")("invalid");
    // Not the field's error_messages: in 3.2 and 4.2 every construction of the
    // field writes its protocol's message into the class's shared defaults.
    py::object made = name("django.core.validators", "ip_address_validators")(field.attr("protocol"),
                                                                             field.attr("unpack_ipv4"));
    if (PyTuple_Check(made.ptr())) return made[py::int_(1)];  // (validators, message)
    const std::string protocol = str(field.attr("protocol").attr("lower")());
    const char* words = protocol == "ipv4" ? "IPv4" : protocol == "ipv6" ? "IPv6" : "IPv4 or IPv6";
    params["protocol"] = name("django.utils.translation", "gettext_lazy")(words);
    return field.attr("error_messages").attr("get")("invalid");
}

py::object cache_name(py::handle field) {
    if (django_at_least(5, 1)) return field.attr("cache_name");
    return field.attr("get_cache_name")();
}

}  // namespace ov::compat
