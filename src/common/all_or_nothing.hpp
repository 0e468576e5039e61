// Saves and deletes that write several rows: all of them or none, whether
// the caller runs a transaction or not. A plain model's save inside a
// caller's transaction either writes its row or dooms the transaction; these
// write more rows than one (a status row before the bond, baselines after
// it, interfaces after an assignment), and a caller that catches a failure
// and commits must not commit half of them.
#pragma once

#include "ov.hpp"

#include <functional>

namespace ov {

// The database a save or delete of `self` writes to: its `using` argument
// (by keyword, or at `position` among the positional ones: 2 for save, 0
// for delete), else the router's choice for the instance, as the framework
// picks it.
py::object write_alias(py::handle self, const py::args& args, const py::kwargs& kwargs, size_t position);

// What the instance holds of its own rows: its field values (keys
// included), the related objects cached on it and whether it counts as
// stored. Put back after a rollback, so that the instance carries no key or
// related row that the rollback took away and a retry stores it afresh.
class InstanceState {
public:
    explicit InstanceState(py::handle obj);
    void restore() const;

private:
    py::object obj_;
    py::dict values_;         // attname -> value, for the fields loaded on it
    py::list unloaded_;       // attnames not loaded (deferred)
    py::dict related_;        // the related objects cache as it was
    py::object adding_, db_;
};

// Runs `steps` in an atomic block on `alias`: a savepoint inside the
// caller's transaction, a transaction of its own outside one. When it fails
// before its rows are committed, `rolled_back` runs (it gives back what the
// steps took outside the database), the instance is put back as it was and
// the error passes on; the caller's transaction goes on. A commit hook that
// raises after the commit leaves the rows and the instance as stored.
py::object all_or_nothing(py::handle self, py::handle alias, const std::function<py::object()>& steps,
                          const std::function<void()>& rolled_back = {});

// The model's own save or delete (the next class in the MRO after `cls`)
// with the caller's arguments, all or nothing as above.
py::object save_all_or_nothing(const Ref& cls, py::handle self, const py::args& args, const py::kwargs& kwargs);
py::object delete_all_or_nothing(const Ref& cls, py::handle self, const py::args& args, const py::kwargs& kwargs);

}  // namespace ov
