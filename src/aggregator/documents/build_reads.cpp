// Rows one version 2 build reads in more than one of its parts: the BIRD
// text it carries asks for them first, and the parts after it take the same
// rows instead of asking the database again.
#include "aggregator.hpp"
#include "fast_paths.hpp"
#include "orm/reused_sql.hpp"
#include "orm/orm.hpp"

namespace aggregator {

namespace {

thread_local BuildReads* current = nullptr;

}  // namespace

BuildReads::BuildReads(py::handle aggregator) : aggregator_(aggregator.ptr()), outer_(current) { current = this; }

BuildReads::~BuildReads() { current = outer_; }

BuildReads* BuildReads::of(py::handle aggregator) {
    for (BuildReads* reads = current; reads; reads = reads->outer_) {
        if (reads->aggregator_ == aggregator.ptr()) return reads;
    }
    return nullptr;
}

py::object BuildReads::remembered(py::handle aggregator, py::object BuildReads::*slot,
                                  const std::function<py::object()>& read) {
    BuildReads* reads = of(aggregator);
    if (!reads) return read();
    py::object& value = reads->*slot;
    if (!value) value = read();
    return value;
}

py::list own_protocols(py::handle self) {
    return BuildReads::remembered(self, &BuildReads::protocols, [&]() -> py::object {
        py::object rows = self.attr("aggregatorprotocol_set"_n);
        // Loaded rows (the caller's) are read as they are; else each comes
        // with its space and the space's plan, which the readers look at.
        py::object cache = ov::orm::prefetched_objects_cache(self);
        if (!cache.is_none() && py::reinterpret_borrow<py::dict>(cache).contains("aggregatorprotocol_set"))
            return py::list(rows.attr("all"_n)());
        return ov::kept_children("aggregator own protocols", self, "aggregatorprotocol_set", [](py::object rows) {
            return rows.attr("select_related"_n)("space__private_wan");
        });
    });
}

py::list managed_mesh_spaces(py::handle self) {
    return BuildReads::remembered(self, &BuildReads::mesh_spaces, [&]() -> py::object {
        // The statement is kept (reused_sql.hpp) unless the class gives
        // the spaces otherwise.
        if (!ov::fast_paths() || !ov::class_member_is(self, "get_managed_mesh_spaces", own_managed_mesh_spaces.get()))
            return py::list(self.attr("get_managed_mesh_spaces"_n)());
        py::object alias = ov::name("django.db", "router").attr("db_for_read"_n)(global("Space"));
        return ov::reused_instances("aggregator managed-mesh spaces", alias, {self.attr("id"_n)},
                                    [](const std::vector<py::object>& ids) { return managed_mesh_spaces_of(ids[0]); });
    });
}

py::object settings_row(py::handle self) {
    return BuildReads::remembered(self, &BuildReads::settings,
                                  [&]() -> py::object { return global("Settings").attr("get"_n)(); });
}

py::list group_routers(py::handle self) {
    return BuildReads::remembered(self, &BuildReads::routers, [&]() -> py::object {
        py::object group = self.attr("routing_group_id"_n);
        bool loaded = false;
        if (ov::fast_paths()) {
            PyObject* fields = ov::fields_cache(self.ptr());
            loaded = fields && PyDict_GetItemString(fields, "routing_group");
            Py_XDECREF(fields);
        }
        // The group's own row is read by nothing here: without a group the
        // caller loaded, its routers are asked for by its id alone, on the
        // database the related manager would read them from.
        if (!ov::fast_paths() || group.is_none() || loaded)
            return py::list(self.attr("routing_group"_n).attr("privatewanrouters"_n).attr("all"_n)());
        py::object router = global("apps").attr("get_model"_n)("ovnode", "PrivateWANRouter");
        py::object alias = ov::name("django.db", "router").attr("db_for_read"_n)(router, "instance"_a = self);
        return ov::reused_instances("routing group routers", alias, {group}, [&](const std::vector<py::object>& ids) {
            return router.attr("_default_manager"_n).attr("filter"_n)("routing_group_id"_a = ids[0]);
        });
    });
}

}  // namespace aggregator
