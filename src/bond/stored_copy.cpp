#include "bond.hpp"

#include "fast_paths.hpp"
#include "orm/orm.hpp"

namespace bond {

namespace {

thread_local StoredCopy* innermost = nullptr;

// A bond moved by a failover or recovery carries the related rows the move
// loaded with it (its space, plan and aggregators, which the moves do not
// write): the stored copy is given the same ones where it names the same
// rows, instead of reading them again.
void share_related(py::handle bond, py::handle copy) {
    for (py::handle field : bond.attr("_meta"_n).attr("concrete_fields"_n)) {
        if (!truthy(field.attr("is_relation"_n)) || !truthy(field.attr("many_to_one"_n))) continue;
        if (!ov::orm::is_cached(field, bond)) continue;
        py::object attname = field.attr("attname"_n);
        py::object related = ov::orm::get_cached_value(field, bond);
        if (related.is_none() || !equal(bond.attr(attname), copy.attr(attname))) continue;
        if (!equal(related.attr("pk"_n), copy.attr(attname))) continue;
        ov::orm::set_cached_value(field, copy, related);
    }
}

}  // namespace

StoredCopy::StoredCopy(py::handle bond, py::handle stored) {
    if (!ov::fast_paths()) return;
    py::list names, values;
    for (py::handle field : stored.attr("_meta"_n).attr("concrete_fields"_n)) {
        py::object name = field.attr("attname"_n);
        names.append(name);
        values.append(stored.attr(name));
    }
    kept_ = true;
    bond_ = bond;
    pk_ = stored.attr("pk"_n);
    db_ = stored.attr("_state"_n).attr("db"_n);
    names_ = names;
    // The copy gets values of its own, as a second read would give it.
    values_ = ov::name("copy", "deepcopy")(values);
    outer_ = innermost;
    innermost = this;
}

StoredCopy::~StoredCopy() {
    if (kept_) innermost = outer_;
}

py::object StoredCopy::copy_for(py::handle bond) {
    for (StoredCopy* kept = innermost; kept; kept = kept->outer_) {
        if (!kept->bond_.is(bond)) continue;
        // Only the row the save read: not after the bond took another id.
        if (!equal(bond.attr("pk"_n), kept->pk_)) return py::object();
        py::object copy = bond_cls.get().attr("from_db"_n)(kept->db_, kept->names_,
                                                          ov::name("copy", "deepcopy")(kept->values_));
        if (truthy(ov::getattr_or(bond, "_moved_with_its_rows", py::bool_(false)))) share_related(bond, copy);
        return copy;
    }
    return py::object();
}

}  // namespace bond
