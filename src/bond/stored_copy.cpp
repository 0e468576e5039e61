#include "bond.hpp"

#include "fast_paths.hpp"

namespace bond {

namespace {

thread_local StoredCopy* innermost = nullptr;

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
        return copy;
    }
    return py::object();
}

}  // namespace bond
