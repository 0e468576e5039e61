/*
 * Reads the switch from Django's settings by truthiness, so 0 counts as off.
 */
#include "fast_paths.hpp"

namespace ov {

bool fast_paths() {
    py::handle settings = name("django.conf", "settings");
    return truthy(getattr_or(settings, "ORVANE_FAST_PATHS", py::bool_(true)));
}

}  // namespace ov
