// Reads that the bonds moved by one failover or recovery share. A move
// changes a bond's current aggregator and failover time and nothing else,
// so what depends on neither is the same before and after every move of the
// call: it is read at its first need and handed to every later one.
// Only with the shortcuts on; otherwise each bond reads for itself.
#pragma once

#include "aggregator.hpp"

namespace aggregator {

class MoveScope {
public:
    MoveScope();
    ~MoveScope();
    MoveScope(const MoveScope&) = delete;
    MoveScope& operator=(const MoveScope&) = delete;

    // The innermost scope of this thread, or none.
    static MoveScope* current();

    // The ids of the QoS profiles of the bonds whose primary or secondary
    // aggregator `aggregator` is: the moves change neither column. Each call
    // gives a set of its own, as each read does.
    py::object qos_profile_ids(py::handle aggregator);

    // The value of `read` for `aggregator` under `name`, read once per call:
    // for the secondaries' status, which the moves do not write.
    py::object per_aggregator(py::handle aggregator, const char* name, const std::function<py::object()>& read);

    // The VLAN assignments of `plan` in `routing_group_id`; the moves write
    // no assignment.
    py::object assignments(py::handle plan, py::handle routing_group_id);

    // Whether the maintenance of `assignment` may be left out because it
    // ran already in this call and its outcome does not depend on where the
    // bonds run; marks it as run otherwise.
    bool maintained_already(py::handle assignment);

    // Loads, for all of `bonds` at once, the rows their documents and their
    // tracked configuration read (legs, addresses, routes, collectors): the
    // moves change none of them. `release` drops them from one bond again,
    // once its save is done, so that later reads see the database.
    void load_bond_rows(py::handle bonds);
    void release(py::handle bond);

    // The space's snapshot protocol of a bond save, carried from one moved
    // bond of a space to the next. The set of aggregators serving a space
    // counts each bond's primary, secondary and current aggregator, so a
    // move between the bond's own primary and secondary (`within_own`)
    // leaves it as it was: the next such move of the space starts from the
    // state the last full snapshot left on its space, and neither gains nor
    // loses anything. A move from elsewhere may change it: that bond takes
    // the snapshot afresh, and so does the next one.
    struct SpaceSave {
        py::object space;
        py::dict before;
        bool carried = false;
    };
    SpaceSave before_save(py::handle bond, bool within_own);
    void after_save(py::handle bond, const SpaceSave& save, bool within_own);

private:
    bool active_ = false;
    MoveScope* outer_ = nullptr;
    py::dict qos_;
    py::dict values_;
    py::dict assignments_;
    py::set maintained_;
    py::set loaded_;
    py::dict spaces_;
};

}  // namespace aggregator
