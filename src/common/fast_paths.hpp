// The one switch over the shortcuts the modules take past the framework's
// own paths (statements kept once per process, instances made by hand, the
// planned prefetch, reads from relation caches the caller loaded). Off,
// only the framework's paths run: that is what every shortcut must give the
// same answers as.
#pragma once

#include "ov.hpp"

namespace ov {

// The setting ORVANE_FAST_PATHS (true when the settings do not name it),
// read at every call so that a changed setting counts at once.
bool fast_paths();

}  // namespace ov
