// What the rest of the server asks a bond about its speed tests and
// tunings. The speed-test models are looked up when a call needs them, so
// the bond module loads without that application's models.
#include "bond.hpp"

namespace bond {

namespace {

py::object speedtest_model(const char* name) { return global("apps").attr("get_model"_n)("ovspeedtest", name); }

// A tuning the operator still has to answer: submitted, not failed, its
// results not yet accepted or declined. The tests stop at the first that
// fails; the bond tuner's list of unsuccessful states serves leg tuners too.
bool awaits_answer(py::handle tuner, py::handle bond_tuner_cls) {
    if (!equal(tuner.attr("results_acknowledgement"_n), py::str("pending"))) return false;
    if (contains(bond_tuner_cls.attr("UNSUCCESSFUL_STATE_STRINGS"_n), tuner.attr("state_string"_n))) return false;
    return truthy(tuner.attr("submitted_by"_n));
}

}  // namespace

py::object get_next_speedtest(py::handle self) {
    py::object SpeedTest = speedtest_model("SpeedTest");
    py::handle Q = global("Q");
    py::object of_bond = Q("bondspeedtest__bond"_a = self, "status"_a = "queued");
    py::object of_legs = Q("legspeedtest__leg__in"_a = self.attr("leg_set"_n).attr("all"_n)(), "status"_a = "queued");
    return SpeedTest.attr("objects"_n).attr("filter"_n)(of_bond | of_legs).attr("order_by"_n)("id").attr("first"_n)();
}

const ov::MemberSignature get_downtime_prevented_sig{"get_downtime_prevented", {"self", "start", "end"}};

py::object get_downtime_prevented(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = get_downtime_prevented_sig.bind(args, kwargs);
    return global("get_downtime_prevented_by_bond")("bond"_a = self, "start"_a = a[0], "end"_a = a[1]);
}

py::object latest_tuning(py::handle self) {
    py::object BondTuner = speedtest_model("BondTuner");
    // At most one tuning awaits an answer across a bond and its legs, so
    // the first one met is the one.
    for (py::handle tuner : self.attr("bondtuners"_n)) {
        if (awaits_answer(tuner, BondTuner)) return py::reinterpret_borrow<py::object>(tuner);
    }
    py::list leg_tuners;
    for (py::handle leg : self.attr("leg_set"_n).attr("all"_n)()) {
        for (py::handle tuner : leg.attr("subclass"_n).attr("legtunerfacades"_n).attr("all"_n)()) leg_tuners.append(tuner);
    }
    for (py::handle tuner : leg_tuners) {
        if (awaits_answer(tuner, BondTuner)) return py::reinterpret_borrow<py::object>(tuner);
    }
    return py::none();
}

py::object active_tuner_status(py::handle self) {
    py::object BondTuner = speedtest_model("BondTuner");
    py::object LegTunerFacade = speedtest_model("LegTunerFacade");
    py::object tuner = self.attr("latest_tuning"_n)();
    if (tuner.is_none()) return py::none();
    py::object active = BondTuner.attr("ACTIVE_STATE_STRINGS"_n) + LegTunerFacade.attr("ACTIVE_STATE_STRINGS"_n);
    if (contains(active, tuner.attr("state_string"_n))) return tuner.attr("status"_n);
    return py::none();
}

const ov::MemberSignature decline_pending_tunings_sig{"decline_pending_tunings", {"self", "ack_user"}};

py::object decline_pending_tunings(py::handle self, py::args args, py::kwargs kwargs) {
    py::object ack_user = decline_pending_tunings_sig.bind(args, kwargs)[0];
    py::object bond_tuners = self.attr("bondtuner_set"_n).attr("filter"_n)("results_acknowledgement"_a = "pending");
    py::object LegTunerFacade = speedtest_model("LegTunerFacade");
    py::object leg_tuners =
        LegTunerFacade.attr("objects"_n).attr("filter"_n)("leg__bond"_a = self, "results_acknowledgement"_a = "pending");
    for (py::handle tuners : {py::handle(bond_tuners), py::handle(leg_tuners)}) {
        for (py::handle tuner : tuners) {
            try {
                tuner.attr("acknowledge_results"_n)("ack"_a = "declined", "ack_user"_a = ack_user);
            } catch (py::error_already_set& e) {
                // Answered meanwhile, or no longer open to an answer: the
                // others are still declined.
                if (!e.matches(global("ResultsAcknowledgementError"))) throw;
            }
        }
    }
    return py::none();
}

}  // namespace bond
