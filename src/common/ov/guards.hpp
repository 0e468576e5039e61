// Locks and transactions held for a scope; a part of ov.hpp.
#pragma once

#include "errors.hpp"

namespace ov {

// Holds the named cross-process lock (orvane.locking) for a scope. The
// release never throws and preserves an error that is already pending.
class NamedLock {
public:
    explicit NamedLock(py::object lock_name);
    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

private:
    py::object name_;
};

// Runs `body` inside a context manager, always calling `__exit__` with the
// exception that left the body (C++ exceptions converted to Python first),
// as a `with` statement does.
template <class Body>
py::object with(py::object cm, Body&& body);

py::object atomic();  // django.db.transaction.atomic()

template <class Body>
py::object with(py::object cm, Body&& body) {
    py::object exit = cm.attr("__exit__");
    cm.attr("__enter__")();
    py::object result;
    try {
        result = body();
    } catch (...) {
        py::error_already_set err = detail::current_as_python();
        // An error raised from C++ has no traceback yet: pass None, as a
        // null handle cannot be converted into a call argument.
        py::handle trace = err.trace() ? py::handle(err.trace()) : py::handle(Py_None);
        py::object suppress = exit(err.type(), err.value(), trace);
        if (PyObject_IsTrue(suppress.ptr()) == 1) return py::none();
        throw err;
    }
    exit(py::none(), py::none(), py::none());
    return result ? result : py::none();
}

}  // namespace ov
