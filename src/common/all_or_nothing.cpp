#include "all_or_nothing.hpp"
#include "orm/orm.hpp"

#include <memory>

namespace ov {

py::object write_alias(py::handle self, const py::args& args, const py::kwargs& kwargs, size_t position) {
    py::object using_ = py::none();
    if (kwargs.contains("using"))
        using_ = kwargs["using"];
    else if (py::len(args) > position)
        using_ = args[position];
    if (truthy(using_)) return using_;
    return name("django.db", "router").attr("db_for_write")(py::type::handle_of(self), "instance"_a = self);
}

InstanceState::InstanceState(py::handle obj) : obj_(py::reinterpret_borrow<py::object>(obj)) {
    py::dict own = obj.attr("__dict__");
    for (py::handle field : obj.attr("_meta").attr("concrete_fields")) {
        py::object attname = field.attr("attname");
        if (own.contains(attname))
            values_[attname] = own[attname];
        else
            unloaded_.append(attname);
    }
    py::object state = obj.attr("_state");
    // A copy: converting a dict to py::dict would only hold the same one.
    related_ = py::reinterpret_steal<py::dict>(PyDict_Copy(orm::state_fields_cache(state).ptr()));
    if (!related_) throw py::error_already_set();
    adding_ = state.attr("adding");
    db_ = state.attr("db");
}

void InstanceState::restore() const {
    // Straight into the instance's namespace, as the framework's own
    // loading does: a field's descriptor may do more than store a value.
    py::dict own = obj_.attr("__dict__");
    for (auto item : values_) own[item.first] = item.second;
    for (py::handle attname : unloaded_) {
        if (own.contains(attname)) PyDict_DelItem(own.ptr(), attname.ptr());
    }
    py::object state = obj_.attr("_state");
    py::dict cache = orm::state_fields_cache(state);
    cache.clear();
    for (auto item : related_) cache[item.first] = item.second;
    state.attr("adding") = adding_;
    state.attr("db") = db_;
}

py::object all_or_nothing(py::handle self, py::handle alias, const std::function<py::object()>& steps,
                          const std::function<void()>& rolled_back) {
    py::handle transaction = name("django.db", "transaction");
    InstanceState before(self);
    // Outside a transaction the commit hooks run inside the block's exit,
    // after the commit: one that raises (another application's receiver may
    // register such a hook) must not make the stored rows look rolled back.
    // The first hook tells that they stand.
    const bool own_transaction = !truthy(transaction.attr("get_connection")(alias).attr("in_atomic_block"));
    auto committed = std::make_shared<bool>(false);
    try {
        return with(transaction.attr("atomic")("using"_a = alias), [&]() -> py::object {
            if (own_transaction)
                transaction.attr("on_commit")(py::cpp_function([committed]() { *committed = true; }),
                                              "using"_a = alias);
            return steps();
        });
    } catch (...) {
        if (!*committed) {
            // Whatever fails while the instance is put back gives way to the
            // save's own error.
            py::error_already_set err = detail::current_as_python();
            try {
                if (rolled_back) rolled_back();
                before.restore();
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
            throw err;
        }
        throw;
    }
}

py::object save_all_or_nothing(const Ref& cls, py::handle self, const py::args& args, const py::kwargs& kwargs) {
    return all_or_nothing(self, write_alias(self, args, kwargs, 2),
                          [&]() -> py::object { return super_attr(cls, self, "save")(*args, **kwargs); });
}

py::object delete_all_or_nothing(const Ref& cls, py::handle self, const py::args& args, const py::kwargs& kwargs) {
    return all_or_nothing(self, write_alias(self, args, kwargs, 0),
                          [&]() -> py::object { return super_attr(cls, self, "delete")(*args, **kwargs); });
}

}  // namespace ov
