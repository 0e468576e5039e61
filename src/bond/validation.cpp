// Validation of a bond against the global settings, its space, its
// aggregators, profiles and flow collectors, and, for a stored bond, against
// its stored copy and the routing objects and legs that hang on it.
#include "bond.hpp"
#include "field_checks.hpp"

#include <string>

namespace bond {

namespace {

// Django's own key for errors that belong to the object as a whole. Messages from several checks
// below meet under it.
const char* const kNonField = "__all__";

py::object validation_error_type() { return global("ValidationError"); }

py::object format(const char* text, py::handle a) { return py::str(text).attr("format"_n)(a); }
py::object format(const char* text, py::handle a, py::handle b) { return py::str(text).attr("format"_n)(a, b); }
py::object format(const char* text, py::handle a, py::handle b, py::handle c) {
    return py::str(text).attr("format"_n)(a, b, c);
}

// A key's messages become this one message, whatever it held before.
void set_error(ov::ErrorCollector& errors, const char* key, py::handle message) {
    errors.dict()[py::str(key)] = ov::list(message);
}

// For keys that can gather several messages in one pass, such as one for each routing object or
// flow collector.
void append_error(ov::ErrorCollector& errors, const char* key, py::handle message) {
    errors.add(py::str(key), message);
}

// Django allows a lazily translated verbose_name, so it is turned into plain text before it goes
// into a message.
py::object verbose_name(py::handle obj) { return py::str(obj.attr("_meta"_n).attr("verbose_name"_n)); }

// Runs `check` (a routing object's own conflict or allocation check) and
// files its validation error as one non-field message; any other error
// leaves the validation.
template <class Check>
void collect_object_error(ov::ErrorCollector& errors, py::handle obj, Check&& check) {
    try {
        check();
    } catch (py::error_already_set& e) {
        // Rethrowing keeps the Python error as it was. A database error therefore ends bond_clean
        // at once and is not listed among the bond's validation errors.
        if (!e.matches(validation_error_type())) throw;
        // A ValidationError holds a list of messages. Two messages "a" and "b" end up in one line
        // as "Error validating <kind> <object>: a; b.", so each object adds one entry however many
        // faults it reports.
        py::object messages = e.value().attr("messages"_n);
        py::object joined = py::str("; ").attr("join"_n)(messages);
        append_error(errors, kNonField,
                     format("Error validating {} {}: {}.", verbose_name(obj), py::str(obj), joined));
    }
}

// The bond's primary aggregator, or None while the relation is unset.
py::object primary_aggregator(py::handle self) { return ov::related_or_none(self, "aggregator"); }

bool less_or_equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LE);
    // A negative result means the comparison itself raised. The pending Python error has to be
    // thrown here, or it would stay set and surface in some later, unrelated call.
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// True when both values are numbers and `fail` is not above `ping`, even
// where a field's range refuses its value; a value of another type is
// reported by its own field.
bool not_above(py::handle self, const char* fail, const char* ping) {
    // With fail 300 and ping 300 the result is true, with fail 301 it is false. A None on either
    // side gives false, so the two values are compared only when both can be.
    py::object f = self.attr(fail), p = self.attr(ping);
    return ov::real_number(f) && ov::real_number(p) && less_or_equal(f, p);
}

// Equal times count as an error, since the fail time must be strictly greater. The message
// replaces one the field check may have filed under the same key, which is why bond_clean runs
// this after check_field_values.
void check_leg_timings(py::handle self, ov::ErrorCollector& errors) {
    if (not_above(self, "regular_leg_fail_time", "regular_leg_ping_time")) {
        set_error(errors, "regular_leg_fail_time", py::str("Regular leg fail time must be greater than the ping time."));
    }
    if (not_above(self, "failover_leg_fail_time", "failover_leg_ping_time")) {
        set_error(errors, "failover_leg_fail_time",
                  py::str("Failover leg fail time must be greater than the ping time."));
    }
}

// The caller must pass a space that is not None; primary may be None, and each check on an
// aggregator or profile is skipped while that relation is unset. The order matters for keys
// written with set_error, because the last message for a key wins.
void check_aggregators_and_profiles(py::handle self, py::handle primary, py::handle space, py::handle space_name,
                                    ov::ErrorCollector& errors) {
    py::object secondary = ov::related_or_none(self, "secondary_aggregator");
    if (!primary.is_none() && !secondary.is_none()) {
        // The routing groups are compared only when the aggregators' own spaces agree, so a pair
        // of aggregators yields at most one of these two messages.
        if (!equal(primary.attr("space"_n), secondary.attr("space"_n))) {
            append_error(errors, kNonField, py::str("The primary and secondary aggregator must be in the same space."));
        } else if (!equal(primary.attr("routing_group"_n).attr("space"_n), secondary.attr("routing_group"_n).attr("space"_n))) {
            append_error(errors, kNonField,
                         py::str("The primary aggregator routing group and secondary aggregator routing group must "
                                 "be in the same space."));
        }
    }
    if (!primary.is_none() && !contains(space.attr("valid_aggregators"_n), primary)) {
        set_error(errors, "aggregator", format("The bond's aggregator is not valid for the space {}", space_name));
    }
    if (!secondary.is_none() && !contains(space.attr("valid_aggregators"_n), secondary)) {
        set_error(errors, "secondary_aggregator",
                  format("The bond's secondary aggregator is not valid for the space {}", space_name));
    }
    // Placed after the validity check so that it takes over the key. If aggregator 7 is both
    // primary and secondary and is not valid for the space, "aggregator" says it is not valid
    // while "secondary_aggregator" says only that it must be different.
    if (!primary.is_none() && equal(secondary, primary)) {
        set_error(errors, "secondary_aggregator",
                  py::str("The bond's secondary aggregator must be different from its primary aggregator."));
    }
    py::object qos = ov::related_or_none(self, "qos_profile");
    if (!qos.is_none() && !contains(space.attr("valid_qos_profiles"_n), qos)) {
        set_error(errors, "qos_profile", format("The bond's QoS profile is not valid for the space {}", space_name));
    }
    // The collectors are read from the bond's own relation, so this is done only once the bond has
    // an id. validate_flow_collectors_space makes the same membership test on collectors passed to
    // it, without needing a bond.
    if (!self.attr("id"_n).is_none()) {
        py::object valid = space.attr("valid_flow_collectors"_n);
        for (py::handle collector : self.attr("flow_collectors"_n).attr("all"_n)()) {
            if (!contains(valid, collector)) {
                append_error(errors, "flow_collectors",
                             format("Flow collector {} is not valid for the space {}", py::str(collector), space_name));
            }
        }
    }
    py::object classification = ov::related_or_none(self, "classification_profile");
    if (!classification.is_none() && !contains(space.attr("valid_classification_profiles"_n), classification)) {
        set_error(errors, "classification_profile",
                  format("The bond's classification profile is not valid for the space {}", space_name));
    }
}

// Checks of a bond that changes its space; the stored copy still holds the
// old space and the routing objects as stored.
void check_space_move(py::handle self, py::handle old_bond, py::handle space, ov::ErrorCollector& errors) {
    // All three conditions must hold for the error. A move from a space to one below it passes
    // even with such routing objects, and a bond without routing objects is not held back here at
    // all.
    if (truthy(old_bond.attr("has_routing_objects"_n)) &&
        truthy(old_bond.attr("has_routing_objects_invalid_at_parent_space"_n)) &&
        !truthy(space.attr("is_descendant_of"_n)(old_bond.attr("space"_n)))) {
        append_error(errors, "space",
                     py::str("This bond can only be moved to a space below its current space because there are "
                             "connected IPs, CPE NAT IPs, or routes defined."));
    }
    // The objects come from the stored copy, so they are looked up as they stand before the move.
    // The loop does not stop at the first failure; each object lacking a delegation or allocation
    // adds its own message under "space".
    for (py::handle obj : old_bond.attr("routing_objects_requiring_allocations"_n)) {
        if (!truthy(obj.attr("get_delegation_or_allocation"_n)())) {
            append_error(errors, "space",
                         format("This bond cannot be moved to another space because {} {} is not within a valid "
                                "delegated or allocated network.",
                                verbose_name(obj), obj.attr("id"_n)));
        }
    }
    // Excluding the legs whose provider is valid leaves the offending ones. Only their existence
    // is asked for, so several such legs still give a single message.
    py::object invalid_legs =
        self.attr("mobilebroadband_legs"_n).attr("exclude"_n)("provider__in"_a = space.attr("valid_provider_profiles"_n));
    if (truthy(invalid_legs.attr("exists"_n)())) {
        append_error(errors, "space",
                     format("This bond cannot be moved to {} because it has a mobile broadband leg with a provider "
                            "that is invalid for this space.",
                            py::str(space)));
    }
    // Conflicts of connected IPs, and of routes below, are filed under the non-field key and not
    // under "space". Each object is checked on its own, so one conflict does not hide the next.
    for (py::handle cip : self.attr("connectedip_set"_n).attr("all"_n)()) {
        collect_object_error(errors, cip, [&] { cip.attr("clean_conflicting_ips"_n)(); });
    }
    for (py::handle route : self.attr("route_set"_n).attr("all"_n)()) {
        collect_object_error(errors, route, [&] { route.attr("clean_conflicting_networks"_n)(); });
    }
}

// Needs a bond with a primary key. A key with no row behind it makes get raise DoesNotExist, which
// reaches the caller of bond_clean as it is and does not become a validation message.
void check_stored_bond(py::handle self, py::handle primary, py::handle space, ov::ErrorCollector& errors) {
    py::object old_bond = global("Bond").attr("objects"_n).attr("get"_n)("id"_a = self.attr("pk"_n));
    // Must come before the last check in this function, which reads the current aggregator from
    // self and so has to see what this call leaves there.
    self.attr("_set_current_aggregator"_n)(old_bond);

    py::object secondary = ov::related_or_none(self, "secondary_aggregator");
    // Only a new aggregator counts as a change, not a cleared one: going from secondary 3 to
    // secondary 5 sets the flag, going from 3 to None does not. Allocations are validated again
    // only when one of the flags is set.
    bool primary_changed = !primary.is_none() && !equal(primary, old_bond.attr("aggregator"_n));
    bool secondary_changed = !secondary.is_none() && !equal(secondary, old_bond.attr("secondary_aggregator"_n));
    if (primary_changed || secondary_changed) {
        for (py::handle obj : self.attr("routing_objects_requiring_allocations"_n)) {
            collect_object_error(errors, obj, [&] { obj.attr("validate_allocation"_n)(); });
        }
    }

    // Comparing the ids is enough to detect a move and needs neither space row loaded.
    if (!equal(self.attr("space_id"_n), old_bond.attr("space_id"_n))) check_space_move(self, old_bond, space, errors);

    // A bond with no current aggregator passes. With primary 3 and secondary 5, a current
    // aggregator 8 is refused; with no secondary, only 3 is accepted. set_error makes this the
    // sole message under the non-field key at that point.
    if (!primary.is_none() && !self.attr("current_aggregator_id"_n).is_none()) {
        py::list allowed = ov::list(primary);
        if (!secondary.is_none()) allowed.append(secondary);
        if (!contains(allowed, ov::related_or_none(self, "current_aggregator"))) {
            set_error(errors, kNonField,
                      py::str("The current aggregator must be either the primary or secondary aggregator."));
        }
    }
}

}  // namespace

// The parent class's clean runs first, and an error from it ends the validation before anything is
// collected. After that the checks share one collector, so that the user sees their messages
// together when raise_if_any is reached.
py::object bond_clean(py::handle self) {
    ov::super_attr(bond_cls, self, "clean")();
    ov::ErrorCollector errors;
    ov::check_field_values(self, bond_cls.get(), errors);

    // Applies to new bonds only, so a stored bond keeps its administrative profile even if the
    // settings no longer list it. The first test covers a handle that holds no Python object,
    // which is not the same as None.
    if (self.attr("id"_n).is_none()) {
        py::object profile = ov::cleaned(self, "administrative_profile");
        if (profile && !profile.is_none() &&
            !contains(global("Settings").attr("get"_n)().attr("administrative_profiles"_n), profile)) {
            set_error(errors, "administrative_profile", py::str("Invalid administrative profile"));
        }
    }
    check_leg_timings(self, errors);

    py::object primary = primary_aggregator(self);
    // Without its space a bond has nothing to be checked against; the
    // space field reports the missing row.
    py::object space = ov::related_or_none(self, "space");
    // What was collected so far is raised here. If nothing was, the bond passes without the checks
    // that need a space.
    if (space.is_none()) {
        errors.raise_if_any();
        return py::none();
    }
    py::object space_name = space.attr("name"_n);
    check_aggregators_and_profiles(self, primary, space, space_name, errors);

    if (!self.attr("pk"_n).is_none()) check_stored_bond(self, primary, space, errors);

    // The collector is not passed on, so an error raised by this check leaves at once, ahead of
    // the messages gathered so far.
    if (!primary.is_none() && equal(self.attr("balancing"_n), py::str("wrr"))) global("validate_wrr")(self);

    // Looks at the bond's space whether or not it has changed. The message is raised by itself, in
    // place of the collected errors, which are raised only after this test.
    if (truthy(space.attr("archived"_n))) {
        py::object message = py::str("This bond cannot be moved to the space {space} because that space has been "
                                     "deleted.")
                                 .attr("format"_n)("space"_a = space_name);
        ov::raise_validation_error(message);
    }
    errors.raise_if_any();
    return py::none();
}

// The order of the names fixes the positions read below: bound[0] is flow_collectors and bound[1]
// is space, whether the caller passed them by position or by keyword.
const ov::MemberSignature validate_flow_collectors_space_sig{
    "validate_flow_collectors_space", {"flow_collectors", "space"}};

py::object validate_flow_collectors_space(py::args args, py::kwargs kwargs) {
    auto bound = validate_flow_collectors_space_sig.bind(args, kwargs);
    py::object& flow_collectors = bound[0];
    py::object& space = bound[1];
    // Reported under the flow_collectors key, the same one the collectors' own errors use. Without
    // this test, reading the valid collectors of None would end in an AttributeError.
    if (space.is_none()) {
        py::dict errors;
        errors["flow_collectors"] = ov::list(py::str("Not a valid space"));
        ov::raise_validation_error(errors);
    }
    py::object valid = space.attr("valid_flow_collectors"_n);
    py::object space_name = space.attr("name"_n);
    py::list messages;
    // Walks the collectors once, so any Python iterable will do. An empty one produces no messages
    // and passes.
    for (py::handle collector : flow_collectors) {
        if (!contains(valid, collector)) {
            messages.append(format("A flow collector ({}) enabled on the bond is not valid for the space {}",
                                   py::str(collector), space_name));
        }
    }
    if (py::len(messages) != 0) {
        py::dict errors;
        errors["flow_collectors"] = messages;
        ov::raise_validation_error(errors);
    }
    return py::none();
}

const ov::MemberSignature validate_flow_collectors_sig{"validate_flow_collectors", {"self", "flow_collectors"}};

// The signature lists self first, but self arrives as its own parameter, so bound[0] is already
// flow_collectors. The call goes through the Python attribute, which lets a subclass's version of
// the space check take effect.
py::object validate_flow_collectors(py::handle self, py::args args, py::kwargs kwargs) {
    auto bound = validate_flow_collectors_sig.bind(args, kwargs);
    self.attr("validate_flow_collectors_space"_n)(bound[0], self.attr("space"_n));
    return py::none();
}

}  // namespace bond
