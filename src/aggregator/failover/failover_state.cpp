// What the monitor controller and the status displays ask of an aggregator's
// failover state. The channel codes are written by the monitor; every answer
// reads them afresh.
#include "aggregator.hpp"

namespace aggregator {

namespace {

bool is_up(py::handle code) { return global("UP_STATES").contains(code); }

bool failover_status_is(py::handle self, const char* code) {
    return py::object(self.attr("failover_status"_n)).equal(py::str(code));
}

bool ask(py::handle self, const char* predicate) { return truthy(self.attr(predicate)()); }

// Nodes from 2015.2 on are also checked over TCP; an OpenVPN channel that is
// up while that check fails means the node is reachable but half-watched.
bool partial_monitoring_failure(py::handle self) {
    return truthy(self.attr("version_gte"_n)("2015.2")) && is_up(self.attr("openvpn_failover_status"_n)) &&
           !is_up(self.attr("ssl_failover_status"_n));
}

}  // namespace

py::object recovering(py::handle self) { return py::bool_(failover_status_is(self, "recovering")); }

py::object newly_monitored(py::handle self) { return py::bool_(failover_status_is(self, "newly-monitored")); }

py::object has_failed(py::handle self) {
    if (is_up(self.attr("failover_status"_n))) return py::bool_(false);
    py::object overall = self.attr("overall_failover_status"_n);
    return py::bool_(overall.equal(py::str("failed")) || overall.equal(py::str("suspended-failed")));
}

py::object should_failover(py::handle self) {
    if (is_up(self.attr("failover_status"_n))) return py::bool_(false);
    // A recovering aggregator is damped, not failed over again.
    return py::bool_(!ask(self, "recovering"));
}

py::object should_recover(py::handle self) {
    if (is_up(self.attr("failover_status"_n))) return py::bool_(true);
    return py::bool_(ask(self, "recovering"));
}

py::object aggregator_status_word(py::handle self) {
    py::object base = ov::super_attr(aggregator_cls, self, "status");
    if (base.equal(py::str("down"))) return base;
    if (ask(self, "recovering")) return py::str("warning");
    if (ask(self, "has_failed")) return py::str("down");
    if (partial_monitoring_failure(self)) return py::str("warning");
    return base;
}

py::object get_status_problems(py::handle self) {
    py::object problems = ov::super_attr(aggregator_cls, self, "get_status_problems")();
    if (ask(self, "recovering")) {
        problems.attr("append"_n)("Recovering from failed heartbeat checks.");
    } else if (ask(self, "has_failed")) {
        problems.attr("append"_n)("Heartbeat checks have failed.");
    }
    if (partial_monitoring_failure(self)) {
        problems.attr("append"_n)("Partial monitoring failure. TCP port 8005 is inaccessible.");
    }
    return problems;
}

}  // namespace aggregator
