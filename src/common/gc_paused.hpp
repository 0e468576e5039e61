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

}  // namespace ov
