// What a bond reads off the nodes at its two ends: the current aggregator's
// addresses, the features both ends support, and whether the aggregators are
// too old for the bonder's software.
#include "bond.hpp"

#include <string>

namespace bond {

// Answers questions about a bond from its nodes, mostly by following relations at call time.
// Addresses and capabilities look at the current aggregator, whichever one that is at the moment,
// while the version check compares the bonder with the configured primary and secondary
// aggregators. Capabilities are combined into one bit mask, which has_capability then tests.
py::object aggregator_ip(py::handle self) { return self.attr("current_aggregator"_n).attr("ip"_n); }

py::object aggregator_ipv6(py::handle self) { return self.attr("current_aggregator"_n).attr("ipv6"_n); }

py::object aggregator_routing_group(py::handle self) {
    return self.attr("current_aggregator"_n).attr("routing_group_id"_n);
}

py::object private_wan_enabled(py::handle self) {
    return self.attr("space"_n).attr("private_wan"_n).attr("enabled"_n);
}

// ---------------------------------------------------------------- capabilities

namespace {

bool at_least(py::handle node, const char* version) { return truthy(node.attr("version_gte"_n)(version)); }

// Starts from an empty mask and adds a bit only when both ends qualify. A bonder on 2015.4 with an
// aggregator on 2015.1 gets MTU detection alone; if neither node has a version, the result is
// schedule tuning alone.
py::object capability_set(py::handle self) {
    py::object caps = py::int_(0);
    py::object bonder = self.attr("bonder"_n);
    bool bonder_known = truthy(bonder.attr("version"_n));
    py::object aggregator = self.attr("current_aggregator"_n);
    bool aggregator_known = truthy(aggregator.attr("version"_n));
    // MTU and speed detection need a reported version from both nodes, so an unknown version on
    // either side leaves both bits out.
    if (bonder_known && aggregator_known) {
        if (at_least(bonder, "2015.1") && at_least(aggregator, "2015.1")) caps = caps | global("CAP_MTU_DETECTION");
        if (at_least(bonder, "2015.4") && at_least(aggregator, "2015.4"))
            caps = caps | global("CAP_SPEED_DETECTION");
    }
    // A node that has not reported a version yet is taken to schedule tuning.
    if ((!bonder_known || at_least(bonder, "2015.4")) && (!aggregator_known || at_least(aggregator, "2015.4")))
        caps = caps | global("CAP_SCHEDULE_TUNING");
    return caps;
}

}  // namespace

py::object capabilities(py::handle self) { return capability_set(self); }

const ov::MemberSignature has_capability_sig{"has_capability", {"self", "capability"}};

py::object has_capability(py::handle self, py::args args, py::kwargs kwargs) {
    py::object capability = has_capability_sig.bind(args, kwargs)[0];
    // Comparing with the requested mask, rather than testing for non-zero, means that a request
    // combining several bits is met only when all of them are present.
    return py::bool_(equal(capability_set(self) & capability, capability));
}

// ---------------------------------------------------------------- versions

namespace {

// Continuation lines of the messages are indented as the operator interface
// shows them.
std::string lines(std::initializer_list<const char*> parts, size_t indent) {
    std::string out;
    for (const char* part : parts) {
        // The break goes before a part and only once there is text, so the message has no trailing
        // newline. Parts "a" and "b" with indent 2 give "a", a newline, two spaces and "b".
        if (!out.empty()) {
            out.push_back('\n');
            out.append(indent, ' ');
        }
        out.append(part);
    }
    return out;
}

py::object message(py::handle self, const std::string& text) {
    // Python's str.format resolves dotted fields such as {self.bonder.release} on the bond, so
    // only the attributes named in the chosen text are read.
    return py::str(text).attr("format"_n)("self"_a = self);
}

bool behind(py::handle aggregator, py::handle bonder) {
    return truthy(aggregator.attr("version_lt"_n)(bonder.attr("version"_n), 2));
}

}  // namespace

// Returns the message to show, or None when there is nothing to report. At most one message comes
// back, and the first matching case wins.
py::object get_version_error(py::handle self) {
    py::object primary = self.attr("aggregator"_n);
    py::object secondary = self.attr("secondary_aggregator"_n);
    if (!secondary.is_none() && truthy(secondary.attr("is_online"_n)())) {
        // This case has to come before the one for the secondary alone, which would also match and
        // leave the primary out of the message.
        if (behind(primary, self.attr("bonder"_n)) && behind(secondary, self.attr("bonder"_n)))
            return message(self, lines({"The version of SD-WAN on the bonder {self.bonder.release}",
                                        "is greater than the version on both the primary aggregator "
                                        "{self.aggregator.release}",
                                        "and secondary aggregator {self.secondary_aggregator.release}. "
                                        "Please move the bond to",
                                        "different aggregators or upgrade aggregators {self.aggregator} and "
                                        "{self.secondary_aggregator}."},
                                       20));
        if (behind(secondary, self.attr("bonder"_n)))
            return message(self, lines({"The version of SD-WAN on the bonder {self.bonder.release}",
                                        "is greater than the version on the secondary aggregator "
                                        "{self.secondary_aggregator.release}.",
                                        "Please change the bond's secondary aggregator or upgrade aggregator "
                                        "{self.secondary_aggregator}."},
                                       20));
    }
    // Reached when there is no secondary, when it is offline or when it is not behind. An offline
    // primary gives no message here.
    if (!truthy(primary.attr("is_online"_n)())) return py::none();
    if (behind(primary, self.attr("bonder"_n)))
        return message(self, lines({"The version of SD-WAN on the bonder {self.bonder.release}",
                                    "is greater than the version on the primary aggregator "
                                    "{self.aggregator.release}. Please",
                                    "move the bond to a different aggregator or upgrade aggregator "
                                    "{self.aggregator}."},
                                   16));
    return py::none();
}

py::object has_protocol_outside_pwan(py::handle self) {
    // Both conditions must hold for the same protocol row. exists() lets the database answer
    // without loading the rows.
    return self.attr("bonder"_n)
        .attr("bonderprotocol_set"_n)
        .attr("filter"_n)("private_wan"_a = false, "enabled"_a = true)
        .attr("exists"_n)();
}

}  // namespace bond
