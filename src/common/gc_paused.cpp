/*
 * Holds Python's cycle collector off for a scope, and makes query set classes whose default
 * prefetch step runs inside one.
 */
#include "gc_paused.hpp"

namespace ov {

// PyGC_Disable returns the earlier state, so a nested pause records false and leaves enabling to
// the outer one.
GcPaused::GcPaused() : was_enabled_(PyGC_Disable() != 0) {}

GcPaused::~GcPaused() {
    if (was_enabled_) PyGC_Enable();
}

namespace {

// Called on the base class, because self's own method is this override and would recurse.
py::object prefetch_fetched(py::handle self) {
    GcPaused paused;
    return models("QuerySet").attr("_prefetch_related_objects")(self);
}

}  // namespace

// A non-None attribute already under `name` is returned as it is, and `prefetch` is then ignored.
py::object queryset_prefetching_without_collector(py::module_& module, const char* name, py::object prefetch) {
    py::object existing = getattr_or(module, name, py::none());
    if (!existing.is_none()) return existing;
    py::dict ns;
    ns["__doc__"] = py::str("Query set whose related rows are loaded with the cycle collector held off.");
    ns["_prefetch_related_objects"] =
        prefetch.is_none()
            ? method<&prefetch_fetched>(module, "_prefetch_related_objects", "(self, /)",
                                        "Load the related rows of the fetched objects, the collector held off.")
            : prefetch;
    py::object cls = make_class(module, name, py::make_tuple(models("QuerySet")), ns);
    module.attr(name) = cls;
    return cls;
}

}  // namespace ov
