// Storing a bond: the bookkeeping around the framework's write (bonder,
// current aggregator, snapshots of the aggregators and spaces concerned, the
// tunnel subnet) and the announcements after it.
#include "bond.hpp"
#include "all_or_nothing.hpp"

#include "fast_paths.hpp"
#include "orm/orm.hpp"

#include <optional>
#include <string>

namespace bond {

namespace {

// The acting user; a bond saved by code that never set one acts for nobody.
py::object acting_user(py::handle self) { return ov::getattr_or(self, "_user", py::none()); }

// "<text> %s" % value, finished before it reaches the logger.
py::object log_line(const char* format, py::handle value) {
    return py::str(format).attr("__mod__"_n)(py::make_tuple(value));
}

// Project signals about a bond: keywords only, the bond's class as sender.
void send(const char* signal, py::handle self, py::dict extra = py::dict()) {
    py::dict kw;
    kw["sender"] = self.attr("__class__"_n);
    kw["instance"] = self;
    for (auto item : extra) kw[item.first] = item.second;
    kw["user"] = acting_user(self);
    global(signal).attr("send"_n)(**kw);
}

py::handle on_commit() { return ov::name("django.db.transaction", "on_commit"); }

// Work handed to the commit hook runs after the row is committed: its
// failure (the connection lost after COMMIT, the cache down) must not turn
// the committed save into a reported one, or a caller that retries creates
// a second bond. It is logged by kind only: messages of database and cache
// errors may carry values of the row. A reservation left behind is
// reclaimed by the next allocation once its holder is gone.
py::cpp_function after_commit(py::object work, const char* what, py::handle self) {
    py::object bond = py::reinterpret_borrow<py::object>(self);
    return py::cpp_function([work, what, bond]() {
        try {
            work();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            std::string kind = ov::str(e.type().attr("__name__"_n));
            global("logger").attr("error"_n)(py::str("%s of bond %s failed after the commit: %s")
                                               .attr("__mod__"_n)(py::make_tuple(what, bond.attr("pk"_n), kind)));
        }
    });
}

void tell_pwrs(py::handle routing_group, const char* handler, py::handle self) {
    for (py::handle pwr : routing_group.attr("privatewanrouters"_n).attr("unarchived"_n)()) {
        pwr.attr(handler)(self, acting_user(self));
    }
}

// The reservation the release running now acts for: set by the commit hook
// of a save that reserved its pair, around its call of the bond's own
// `remove_cached_tunnel_subnet`, so that the release takes off that
// reservation and no other.
thread_local std::optional<long long> releasing_for;

void release_through_bond(py::handle bond, std::optional<long long> reserver) {
    struct Scope {
        std::optional<long long> saved = releasing_for;
        ~Scope() { releasing_for = saved; }
    } scope;
    releasing_for = reserver;
    bond.attr("remove_cached_tunnel_subnet"_n)();
}

}  // namespace

py::object remove_cached_tunnel_subnet(py::handle self) {
    release_tunnel_subnet(self.attr("tunnel_subnet"_n), releasing_for);
    return py::none();
}

namespace {

// The id that comparing `obj.<field>` with another related object compares,
// read without loading the row; nothing when `obj` holds an object its id
// cannot stand for (one not saved yet, or of another model).
std::optional<py::object> related_id(py::handle obj, py::handle field) {
    if (!ov::orm::is_cached(field, obj)) return obj.attr(field.attr("attname"_n));
    py::object related = ov::orm::get_cached_value(field, obj);
    if (related.is_none()) return related;
    py::object pk = related.attr("pk"_n);
    py::object model = related.attr("_meta"_n).attr("concrete_model"_n);
    if (pk.is_none() || !model.is(field.attr("related_model"_n).attr("_meta"_n).attr("concrete_model"_n)))
        return std::nullopt;
    return pk;
}

// Whether `a.<a_name>` and `b.<b_name>` are different rows, as comparing the
// related objects says, without loading them.
bool related_differs(py::handle a, const char* a_name, py::handle b, const char* b_name) {
    std::optional<py::object> x = related_id(a, a.attr("_meta"_n).attr("get_field"_n)(a_name)),
                              y = related_id(b, b.attr("_meta"_n).attr("get_field"_n)(b_name));
    if (!x || !y) return differ(a.attr(a_name), b.attr(b_name));
    return differ(*x, *y);
}

bool related_differs(py::handle a, py::handle b, const char* name) { return related_differs(a, name, b, name); }

}  // namespace

const ov::MemberSignature set_current_aggregator_sig{"_set_current_aggregator", {"self", "old_bond"}};

py::object set_current_aggregator(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = set_current_aggregator_sig.bind(args, kwargs);
    const py::object& old = a[0];
    if (related_differs(old, "aggregator", old, "current_aggregator")) {
        // The stored bond runs away from its primary (failed over).
        if (related_differs(old, self, "aggregator")) {
            self.attr("current_aggregator"_n) = self.attr("aggregator"_n);
        } else if (related_differs(old, self, "secondary_aggregator")) {
            py::object secondary = self.attr("secondary_aggregator"_n);
            self.attr("current_aggregator"_n) = secondary.is_none() ? self.attr("aggregator"_n) : secondary;
        }
    } else if (related_differs(old, self, "aggregator")) {
        self.attr("current_aggregator"_n) = self.attr("aggregator"_n);
    }
    return py::none();
}

namespace {

// The pair a save reserved, if it allocated one.
struct Allocation {
    bool allocated = false;
    std::optional<long long> reserver;  // the holding transaction, when the allocator tells it
};

// A save that stored nothing gives its pair back at once and leaves the
// bond without it, so that a retry allocates again instead of writing a
// pair nobody reserves any more. A failed release gives way to the save's
// own error; the entry is then reclaimed once its holder ends.
void give_back(py::handle self, const Allocation& allocation) {
    if (!allocation.allocated) return;
    try {
        release_through_bond(self, allocation.reserver);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    self.attr("tunnel_subnet"_n) = py::none();
}

py::object save_steps(py::handle self, py::args args, py::kwargs kwargs, Allocation& allocation) {
    py::handle Bond = bond_cls.get();
    // The caller's mapping stays untouched.
    py::dict kw;
    for (auto item : kwargs) kw[item.first] = item.second;

    const bool created = self.attr("pk"_n).is_none();

    py::object new_space = self.attr("space"_n);
    // A failover or recovery hands on the state the space's snapshot left
    // from the bond moved before, when the move cannot change it; the
    // space's reactions then have nothing to react to.
    py::object carried = ov::fast_paths() ? ov::getattr_or(self, "_carried_space_snapshot", py::none()) : py::none();
    if (carried.is_none()) {
        new_space.attr("cache_related"_n)();
    } else {
        for (auto item : py::reinterpret_borrow<py::dict>(carried))
            py::setattr(new_space, item.first, ov::name("copy", "copy")(item.second));
    }

    self.attr("_notify_aggregators"_n) = kw.attr("pop"_n)("notify_aggregators", true);

    if (self.attr("bonder_id"_n).is_none()) {
        py::object bonder = global("Bonder")();
        bonder.attr("clean"_n)();
        bonder.attr("save"_n)();
        self.attr("bonder"_n) = bonder;
    }

    // A new bond always starts on its primary.
    if (created || self.attr("current_aggregator_id"_n).is_none()) {
        self.attr("current_aggregator"_n) = self.attr("aggregator"_n);
    }

    py::object new_aggregator = equal(self.attr("current_aggregator"_n), self.attr("secondary_aggregator"_n))
                                    ? self.attr("secondary_aggregator"_n)
                                    : self.attr("aggregator"_n);
    py::object new_secondary = self.attr("secondary_aggregator"_n);
    py::object old_space = py::none(), old_aggregator = py::none(), old_secondary = py::none();
    py::object old_bond = py::none();
    bool current_changed = false, secondary_changed = false, move_bond = false;
    bool qos_changed = false, classification_changed = false;

    std::optional<StoredCopy> kept;
    if (!created) {
        old_bond = Bond.attr("objects"_n).attr("get"_n)("pk"_a = self.attr("pk"_n));
        kept.emplace(self, old_bond);
        if (differ(old_bond.attr("space_id"_n), self.attr("space_id"_n))) {
            old_space = old_bond.attr("space"_n);
            old_space.attr("cache_related"_n)();
        }
        self.attr("_set_current_aggregator"_n)(old_bond);
        if (!truthy(old_bond.attr("bridge_enabled"_n)) && truthy(self.attr("bridge_enabled"_n))) {
            // A proxy being switched on has not started on either side yet.
            py::object status = self.attr("bond_status"_n);
            status.attr("bridge_service_started_agg"_n) = py::none();
            status.attr("bridge_service_started_bonder"_n) = py::none();
            status.attr("save"_n)();
        }
        if (related_differs(old_bond, self, "current_aggregator")) {
            current_changed = move_bond = true;
        }
        if (related_differs(old_bond, self, "aggregator")) {
            old_aggregator = old_bond.attr("aggregator"_n);
        }
        if (related_differs(old_bond, self, "secondary_aggregator")) {
            secondary_changed = move_bond = true;
            old_secondary = old_bond.attr("secondary_aggregator"_n);
        }
        qos_changed = related_differs(old_bond, self, "qos_profile");
        classification_changed =
            related_differs(old_bond, self, "classification_profile");
    }

    new_aggregator.attr("cache_related"_n)();
    for (py::handle agg : {new_secondary, old_aggregator, old_secondary}) {
        if (!agg.is_none()) agg.attr("cache_related"_n)();
    }

    if (self.attr("tunnel_subnet"_n).is_none()) {
        py::object subnet = Bond.attr("get_next_tunnel_subnet"_n)();
        self.attr("tunnel_subnet"_n) = subnet;
        allocation.allocated = true;
        allocation.reserver = reservation_of(subnet);
    }

    // The pair stays reserved on the shared list until the transaction that
    // stores its row commits; a rollback ends its holder instead, and the
    // next allocation takes the entry off.
    if (truthy(global("cache_exists")(kTunnelSubnetCacheKey))) {
        py::object bond_ref = py::reinterpret_borrow<py::object>(self);
        std::optional<long long> reserver = allocation.reserver;
        on_commit()(after_commit(
            py::cpp_function([bond_ref, reserver]() { release_through_bond(bond_ref, reserver); }),
            "Releasing the tunnel subnet", self));
    }
    py::object parent_save = ov::super_attr(bond_cls, self, "save");
    PyObject* r = PyObject_Call(parent_save.ptr(), args.ptr(), kw.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);

    self.attr("_notify_aggregators"_n) = false;

    py::object bond_obj = py::reinterpret_borrow<py::object>(self);
    on_commit()(after_commit(py::cpp_function([bond_obj]() { global("write_salt_state")(bond_obj.attr("bonder_id"_n)); }),
                             "Writing the salt state", self));

    new_aggregator.attr("handle_related_changes_create"_n)(acting_user(self));
    if (!new_secondary.is_none()) new_secondary.attr("handle_related_changes_create"_n)(acting_user(self));
    if (!old_secondary.is_none()) old_secondary.attr("handle_related_changes_remove"_n)(acting_user(self));
    if (carried.is_none()) new_space.attr("handle_related_changes_create"_n)(acting_user(self));
    if (!old_space.is_none()) old_space.attr("handle_related_changes_create"_n)(acting_user(self));

    if (created) {
        self.attr("save_new_configuration"_n)();
        self.attr("bonder"_n).attr("save_new_configuration"_n)();
        send("bond_created", self);
        global("logger").attr("info"_n)(log_line("Added bond %s", self.attr("id"_n)));
    } else {
        if (move_bond) {
            send("bond_moved", self);
            if (current_changed) {
                py::object current = self.attr("current_aggregator"_n);
                current.attr("bond_created_handler"_n)(self, acting_user(self));
                current.attr("cache_related"_n)();
                py::object previous = old_bond.attr("current_aggregator"_n);
                previous.attr("bond_deleted_handler"_n)(self, acting_user(self));
                previous.attr("cache_related"_n)();
            }
            py::object secondary = self.attr("secondary_aggregator"_n);
            if (secondary_changed && !secondary.is_none() && differ(secondary, self.attr("current_aggregator"_n))) {
                secondary.attr("bond_deleted_handler"_n)(self, acting_user(self));
                secondary.attr("cache_related"_n)();
            }
            py::object old_current = old_bond.attr("current_aggregator"_n);
            py::object new_current = self.attr("current_aggregator"_n);
            // The groups' ids tell whether they differ; their rows are read
            // only to reach their routers.
            if (ov::fast_paths() ? related_differs(old_current, "routing_group", new_current, "routing_group")
                                 : differ(old_current.attr("routing_group"_n), new_current.attr("routing_group"_n))) {
                tell_pwrs(old_current.attr("routing_group"_n), "bond_deleted_handler", self);
                tell_pwrs(new_current.attr("routing_group"_n), "bond_created_handler", self);
            }
        }
        if (qos_changed) {
            py::object profile = self.attr("qos_profile"_n);
            if (!profile.is_none()) send("bond_changed_qos_profile", self, py::dict("qos_profile"_a = profile));
            py::object old_profile = old_bond.attr("qos_profile"_n);
            if (!old_profile.is_none())
                send("bond_removed_qos_profile", self, py::dict("qos_profile"_a = old_profile));
        }
        if (classification_changed) {
            py::object profile = self.attr("classification_profile"_n);
            if (!profile.is_none()) {
                send("bond_changed_classification_profile", self, py::dict("classification_profile"_a = profile));
            } else {
                send("bond_removed_classification_profile", self,
                     py::dict("classification_profile"_a = old_bond.attr("classification_profile"_n)));
            }
        }
        py::object diff_v1 = self.attr("get_config_changes_v1"_n)();
        py::object diff_v2 = self.attr("get_config_changes_v2"_n)();
        send("bond_updated", self, py::dict("diff_v1"_a = diff_v1, "diff_v2"_a = diff_v2));
        self.attr("save_new_configuration"_n)();
        self.attr("bonder"_n).attr("computed_config_update_handler"_n)();
        global("logger").attr("debug"_n)(log_line("Changed bond %s", self.attr("id"_n)));
    }

    new_aggregator.attr("handle_related_changes_remove"_n)(acting_user(self));
    py::object secondary = self.attr("secondary_aggregator"_n);
    if (!secondary.is_none()) secondary.attr("handle_related_changes_remove"_n)(acting_user(self));
    if (!old_aggregator.is_none()) old_aggregator.attr("handle_related_changes_remove"_n)(acting_user(self));
    if (carried.is_none()) new_space.attr("handle_related_changes"_n)(acting_user(self), "skip_create"_a = true);
    if (!old_space.is_none()) old_space.attr("handle_related_changes"_n)(acting_user(self), "skip_create"_a = true);
    return py::none();
}

}  // namespace

py::object bond_save(py::handle self, py::args args, py::kwargs kwargs) {
    // The save is one transaction, or a savepoint inside the caller's: a
    // failure (an exception, a crash, a kill) leaves nothing half written:
    // no bonder without its bond, no bond without its configuration
    // baseline, and the caller's transaction can still commit the rest of
    // its work. The instance then carries none of the rows the rollback took
    // away, nor the pair it gave back, so that a retry stores it afresh.
    Allocation allocation;
    return ov::all_or_nothing(
        self, ov::write_alias(self, args, kwargs, 2),
        [&]() -> py::object { return save_steps(self, args, kwargs, allocation); },
        [&]() { give_back(self, allocation); });
}

}  // namespace bond
