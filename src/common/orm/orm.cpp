/*
 * Reads, sets or calls one framework attribute at a time and keeps no state of its own between
 * calls. Access through attr() throws when the attribute is missing, while getattr_or falls back
 * to None.
 */
#include "orm/orm.hpp"

namespace ov::orm {

py::object state_fields_cache(py::handle state) { return state.attr("fields_cache"_n); }

py::object prefetched_objects_cache(py::handle obj) {
    return getattr_or(obj, "_prefetched_objects_cache", py::none());
}

// Uses the C API so that a missing attribute comes back as null with the Python error set, not as
// a C++ exception.
PyObject* prefetched_objects_cache_ref(PyObject* obj) {
    return PyObject_GetAttrString(obj, "_prefetched_objects_cache");
}

bool instance_state_key(const std::string& key) { return key == "_state" || key == "_prefetched_objects_cache"; }

py::object result_cache(py::handle queryset) { return queryset.attr("_result_cache"_n); }

// None also stands for a query set not yet evaluated, so the two cases look alike here.
py::object result_cache_or_none(py::handle obj) { return getattr_or(obj, "_result_cache", py::none()); }

py::object prefetch_related_lookups(py::handle queryset) { return queryset.attr("_prefetch_related_lookups"_n); }

void mark_prefetch_done(py::handle queryset) { queryset.attr("_prefetch_done"_n) = true; }

// Looking past `cls` keeps an override that calls this from reaching itself again and recursing
// without end.
py::object framework_prefetch(const Ref& cls, py::handle queryset) {
    return super_attr(cls, queryset, "_prefetch_related_objects"_n)();
}

// Must run before the metaclass is called, since a class copies its namespace when it is made.
void set_queryset_class(py::dict ns, py::handle queryset_cls) { ns["_queryset_class"] = queryset_cls; }

bool is_cached(py::handle field, py::handle obj) { return truthy(field.attr("is_cached"_n)(obj)); }

py::object get_cached_value(py::handle field, py::handle obj) { return field.attr("get_cached_value"_n)(obj); }

void set_cached_value(py::handle field, py::handle obj, py::handle value) {
    field.attr("set_cached_value"_n)(obj, value);
}

py::handle related_descriptors() { return name("django.db.models.fields", "related_descriptors"); }

py::object descriptor_field(py::handle descriptor) { return descriptor.attr("field"_n); }

py::object descriptor_related(py::handle descriptor) { return descriptor.attr("related"_n); }

py::object descriptor_rel(py::handle descriptor) { return descriptor.attr("rel"_n); }

py::object prefetch_through(py::handle lookup) { return lookup.attr("prefetch_through"_n); }

py::object prefetch_queryset(py::handle lookup) { return lookup.attr("queryset"_n); }

}  // namespace ov::orm
