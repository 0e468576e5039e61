// AggregatorStatus: the node status row grown by the failover monitoring
// state of the two check channels.
#include "aggregator.hpp"
#include "field_checks.hpp"

namespace aggregator {

namespace {

// Bound below as the model's `__str__`. The name is read through the row's `aggregator` relation
// on each call, so a renamed aggregator shows up without the status row being written; one named
// "east" gives "Aggregator Status: east".
py::object status_str(py::handle self) {
    return py::str("Aggregator Status: {}").format(self.attr("aggregator"_n).attr("name"_n));
}

}  // namespace

// Builds the model class from choice lists and a base class that it looks up on `m`.
// `FAILOVER_STATUSES`, `OVERALL_FAILOVER_STATUSES` and `NodeStatus` must therefore be set on the
// module before this runs, or the attribute lookup raises.
void define_status(py::module_& m) {
    using ov::Field;
    // These keyword arguments are built once and passed to many fields, so changing one here
    // changes the schema of every field that uses it. Django leaves a non-editable field out of
    // model forms.
    auto noedit = "editable"_a = false;
    auto zero = "default"_a = 0;
    auto null = "null"_a = true;
    auto blank = "blank"_a = true;
    py::object statuses = m.attr("FAILOVER_STATUSES"_n);
    py::object overall = m.attr("OVERALL_FAILOVER_STATUSES"_n);
    // Both channels draw on the same choices, for their current status and for the state kept from
    // before maintenance; the latter may also be null.
    auto channel = "choices"_a = statuses;
    // Index 1 picks the second choice and index 0 its stored value rather than its label. The
    // default depends on position: reordering the list changes what new rows start with.
    auto channel_default = "default"_a = statuses[py::int_(1)][py::int_(0)];
    // Here the first choice is the default, unlike the channels, which start from their second.
    auto overall_default = "default"_a = overall[py::int_(0)][py::int_(0)];
    // The explicit `app_label` below places the model in the `ovnode` app, whose migrations must
    // then follow any change to these fields.
    py::object cls =
        ov::ClassDecl(m, "AggregatorStatus", {m.attr("NodeStatus"_n)})
            .field("aggfail_failure_count", Field("PositiveIntegerField", zero, noedit))
            .field("aggfail_recovery_count", Field("PositiveIntegerField", zero, noedit))
            .field("last_failed_time", Field("DateTimeField", null, blank, noedit))
            .field("openvpn_before_maintenance_state", Field("CharField", "max_length"_a = 20, channel, null, blank))
            .field("openvpn_check_failures", Field("PositiveIntegerField", zero, noedit))
            .field("openvpn_check_successes", Field("PositiveIntegerField", zero, noedit))
            .field("openvpn_failover_status", Field("CharField", "max_length"_a = 20, channel, channel_default))
            .field("openvpn_heartbeat_failures", Field("PositiveIntegerField", zero, noedit))
            .field("openvpn_heartbeat_recovery_count", Field("PositiveIntegerField", zero, noedit))
            .field("openvpn_heartbeat_recovery_multiplier", Field("PositiveIntegerField", zero, noedit))
            .field("openvpn_last_heartbeat_failure", Field("DateTimeField", null, blank, noedit))
            .field("openvpn_last_heartbeat_success", Field("DateTimeField", null, blank, noedit))
            .field("overall_failover_status",
                   Field("CharField", "max_length"_a = 32, "choices"_a = overall, overall_default))
            .field("ssl_before_maintenance_state", Field("CharField", "max_length"_a = 20, channel, null, blank))
            .field("ssl_check_failures", Field("PositiveIntegerField", zero, noedit))
            .field("ssl_check_successes", Field("PositiveIntegerField", zero, noedit))
            .field("ssl_failover_status", Field("CharField", "max_length"_a = 20, channel, channel_default))
            .field("ssl_heartbeat_failures", Field("PositiveIntegerField", zero, noedit))
            .field("ssl_heartbeat_recovery_count", Field("PositiveIntegerField", zero, noedit))
            .field("ssl_heartbeat_recovery_multiplier", Field("PositiveIntegerField", zero, noedit))
            .field("ssl_last_heartbeat_failure", Field("DateTimeField", null, blank, noedit))
            .field("ssl_last_heartbeat_success", Field("DateTimeField", null, blank, noedit))
            .meta("app_label"_a = "ovnode")
            .method<&status_str>("__str__", "(self, /)",
                                 "Return \"Aggregator Status: {}\" with the name of the aggregator that owns the row.")
            .method<&ov::clean_fields>("clean_fields", nullptr, ov::clean_fields_doc)
            .create();
    // Set last, so that an exception while the class is being created leaves the holder as it was.
    status_cls.set(cls);
}

}  // namespace aggregator
