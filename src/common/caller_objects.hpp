// The caller's objects as they were before a document build: every related
// object and set loaded on them (or on the rows loaded with them) during the
// build is dropped afterwards, so a later read of such a relation goes to
// the database again instead of to rows of the build's moment.
#pragma once

#include "ov.hpp"

#include <vector>

namespace ov {

// The related objects and sets loaded on the roots and on every object
// reachable through them, put back as they were when this goes out of scope
// (errors on the way out are kept). The walk does not pass through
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
    struct Entry {
        py::object obj;
        py::dict fields;               // the instance's own cache of related objects
        py::object fields_before;      // a copy of it as it was
        py::object prefetched_before;  // the prefetched sets as they were, or None
    };
    std::vector<Entry> entries_;
};

}  // namespace ov
