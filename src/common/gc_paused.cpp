#include "gc_paused.hpp"

namespace ov {

GcPaused::GcPaused() : was_enabled_(PyGC_Disable() != 0) {}

GcPaused::~GcPaused() {
    if (was_enabled_) PyGC_Enable();
}

}  // namespace ov
