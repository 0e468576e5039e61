// The caller's objects as they were before a document build: every related
// object and set loaded on them (or on the rows loaded with them) during the
// build is dropped afterwards, so a later read of such a relation goes to
// the database again instead of to rows of the build's moment.
#pragma once

#include "ov.hpp"

#include <unordered_set>
#include <vector>

namespace ov {

// The loaded-relation caches of a model instance: the related objects of
// its forward relations and one-to-one parts (a new reference, or null
// when `obj` is no model instance; any error but a missing attribute passes
// on), and the prefetched sets (null when there are none; read as the
// class finds the attribute, the model's __getattr__ never asked, and
// never through the instance's namespace, which would give each object a
// dict of its own in place of the interpreter's compact storage). The
// _made form gives the object an empty dict of prefetched sets when it has
// none, as the framework's prefetch does.
PyObject* fields_cache(PyObject* obj);
py::object prefetched_cache(py::handle obj);
py::object prefetched_cache_made(py::handle obj);
// The rows of the set `name` as prefetched on `obj`: the list or evaluated
// query set its entry holds, or null when there is none.
py::object prefetched_rows(py::handle obj, py::handle name);
// The rows of the set `name` of `obj`: the prefetched ones, read without a
// related manager (one per row and set costs more than the walk over it),
// else what the related manager's all() gives.
py::object related_rows(py::handle obj, const char* name);

// The related objects and sets loaded on the roots and on every object
// reachable through them: those loaded after this was made are dropped when
// it goes out of scope, and those there before stay as they are, so builds
// from one object in several threads at once leave each other's loaded
// rows alone (errors on the way out are kept). The walk does not pass through
// `beyond` (none: nothing is left out), so a part's rows can be kept
// without the whole graph above them.
class CallerObjects {
public:
    explicit CallerObjects(py::handle root) : CallerObjects(py::make_tuple(root), py::none()) {}
    CallerObjects(py::handle roots, py::handle beyond);
    CallerObjects(const CallerObjects&) = delete;
    CallerObjects& operator=(const CallerObjects&) = delete;
    ~CallerObjects();

private:
    void walk(std::vector<py::object>& pending, std::unordered_set<PyObject*>& seen);
    void release();

    std::vector<py::object> entries_;
};

}  // namespace ov
