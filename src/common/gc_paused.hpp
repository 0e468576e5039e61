// Document builds without the cycle collector's passes over their rows.
#pragma once

#include "ov.hpp"

namespace ov {

// The cycle collector held off while a document is built: a build makes
// tens of thousands of model instances that all stay in use until it
// returns, and each collection on the way walks them again (a full one
// every other object of the process as well) to free next to nothing.
// Reference counting frees as usual; the collector runs again, as it was
// set, afterwards, and then frees what the build left in cycles.
class GcPaused {
public:
    GcPaused();
    GcPaused(const GcPaused&) = delete;
    GcPaused& operator=(const GcPaused&) = delete;
    ~GcPaused();

private:
    bool was_enabled_;
};

// The module's query set class `name` (made on first use) whose prefetches
// run with the collector held off, as a build does: a manager that loads
// every related row of its objects makes as many instances as a build, all
// of them kept. `prefetch`, a method taking the query set, replaces the
// framework's step that loads them; it must end with `_prefetch_done` set.
py::object queryset_prefetching_without_collector(py::module_& module, const char* name,
                                                  py::object prefetch = py::none());

}  // namespace ov
