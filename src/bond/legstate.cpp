// Bond-level operations over the legs: MTU detection and the announcement
// that every leg in use is up.
#include "bond.hpp"

#include <vector>

namespace bond {

// Works on the bond's legs as a set, reading them afresh on each call. MTU detection is handed to
// the legs in active link mode. The two handlers at the end lead to the same signalling step,
// which sends bond_active_legs_up only when the check over the active legs answers true.
py::object detect_leg_mtus(py::handle self, py::args args, py::kwargs kwargs) {
    if (!truthy(self.attr("has_capability"_n)(global("CAP_MTU_DETECTION")))) return py::bool_(false);
    for (py::handle leg : self.attr("leg_set"_n).attr("all"_n)()) {
        if (equal(leg.attr("link_mode"_n), leg.attr("LINK_MODES"_n).attr("active"_n))) {
            leg.attr("detect_mtus"_n)(*args, **kwargs);
        }
    }
    return py::bool_(true);
}

py::object all_active_legs_up(py::handle self) {
    // Every active leg is asked, also after one was found down.
    std::vector<bool> up;
    for (py::handle leg : self.attr("leg_set"_n).attr("filter"_n)("link_mode"_a = "active")) {
        // is_up is asked first, and overall_state is read only when it answered true; both must
        // agree for the leg to count as up.
        up.push_back(truthy(leg.attr("is_up"_n)()) && equal(leg.attr("overall_state"_n), py::str("up")));
    }
    for (bool leg_up : up) {
        if (!leg_up) return py::bool_(false);
    }
    // A bond without active legs also ends here and counts as all up.
    return py::bool_(true);
}

py::object signal_if_all_active_legs_up(py::handle self) {
    if (!truthy(self.attr("all_active_legs_up"_n)())) return py::none();
    global("logger").attr("debug"_n)(py::str("{} signalling all active legs up.").attr("format"_n)(self));
    global("bond_active_legs_up").attr("send"_n)("sender"_a = self.attr("__class__"_n), "instance"_a = self);
    return py::none();
}

py::object handle_link_state_changed(py::handle self) {
    self.attr("signal_if_all_active_legs_up"_n)();
    return py::none();
}

py::object handle_leg_updated(py::handle self) {
    self.attr("signal_if_all_active_legs_up"_n)();
    return py::none();
}

}  // namespace bond
