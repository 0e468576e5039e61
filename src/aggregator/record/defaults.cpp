// Callable defaults of the failover-check settings of a new aggregator.
#include "aggregator.hpp"

namespace aggregator {

namespace {

// Being functions and not fixed values, these defaults are worked out when a new aggregator is
// created. A later change of the global setting reaches aggregators created after it and leaves
// the stored values of existing ones alone.
py::object default_failover_check_interval() { return ov::uncached_setting("default_agg_check_interval"); }
py::object default_failover_check_recv_timeout() { return ov::uncached_setting("default_agg_check_recv_timeout"); }
py::object default_failover_check_fail_threshold() {
    return ov::uncached_setting("default_agg_check_fail_threshold");
}
py::object default_failover_check_recovery_checks() {
    return ov::uncached_setting("default_agg_check_recovery_checks");
}
py::object default_failover_check_max_flap_checks() {
    return ov::uncached_setting("default_agg_check_max_flap_checks");
}

// The function is a template argument, so each default gets its own wrapper. The attribute and the
// function share one name because Django migrations refer to a callable default by its module and
// name.
template <ov::Nullary F>
void bind(py::module_& m, const char* name, const char* doc) {
    m.attr(name) = ov::function<F>(m, name, nullptr, doc);
}

}  // namespace

// Runs before define_aggregator in the load sequence, so the callables are already on the module
// when the record class is built.
void define_defaults(py::module_& m) {
    bind<&default_failover_check_interval>(m, "default_failover_check_interval",
                                           "Return the global setting default_agg_check_interval, read uncached.");
    bind<&default_failover_check_recv_timeout>(
        m, "default_failover_check_recv_timeout",
        "Return the global setting default_agg_check_recv_timeout, read uncached.");
    bind<&default_failover_check_fail_threshold>(
        m, "default_failover_check_fail_threshold",
        "Return the global setting default_agg_check_fail_threshold, read uncached.");
    bind<&default_failover_check_recovery_checks>(
        m, "default_failover_check_recovery_checks",
        "Return the global setting default_agg_check_recovery_checks, read uncached.");
    bind<&default_failover_check_max_flap_checks>(
        m, "default_failover_check_max_flap_checks",
        "Return the global setting default_agg_check_max_flap_checks, read uncached.");
}

}  // namespace aggregator
