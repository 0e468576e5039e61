// Rows one version 2 build reads in more than one of its parts: the BIRD
// text it carries asks for them first, and the parts after it take the same
// rows instead of asking the database again.
#include "aggregator.hpp"
#include "fast_paths.hpp"
#include "orm/reused_sql.hpp"
#include "orm/orm.hpp"

#include <optional>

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

namespace {

// The aggregator's routing group and the group's routers in one statement:
// the group's row joined to each of its routers (one row with no router's
// columns for a group without routers), read on the database the group's
// own read goes to. The group is left on the aggregator as reading the
// attribute leaves it, and each router has the group on it as the group's
// related manager gives it. Null, with nothing read, where the routers'
// ordering is not plain field names or the routers are read from another
// database than the group.
std::optional<py::list> group_with_routers(py::handle self, py::handle group_id) {
    py::object get_model = global("apps").attr("get_model"_n);
    py::object group_model = get_model("ovcore", "RoutingGroup");
    py::object router_model = get_model("ovnode", "PrivateWANRouter");
    const std::string via = "privatewanrouters__";
    py::list order;
    for (py::handle part : router_model.attr("_meta"_n).attr("ordering"_n)) {
        if (!py::isinstance<py::str>(part)) return std::nullopt;
        std::string name = ov::str(part);
        const bool descending = !name.empty() && name[0] == '-';
        if (descending) name.erase(0, 1);
        if (name.empty() || name == "?" || name.find("__") != std::string::npos) return std::nullopt;
        order.append((descending ? "-" : "") + via + name);
    }
    py::list group_columns, router_columns, columns;
    for (py::handle field : group_model.attr("_meta"_n).attr("concrete_fields"_n)) {
        group_columns.append(field.attr("attname"_n));
        columns.append(field.attr("attname"_n));
    }
    for (py::handle field : router_model.attr("_meta"_n).attr("concrete_fields"_n)) {
        router_columns.append(field.attr("attname"_n));
        columns.append(py::str(via + ov::str(field.attr("attname"_n))));
    }
    py::handle db_router = ov::name("django.db", "router");
    py::object alias = db_router.attr("db_for_read"_n)(group_model, "instance"_a = self);
    // Routers read from another database than their group: one read each.
    if (!ov::equal(db_router.attr("db_for_read"_n)(router_model, "instance"_a = self), alias)) return std::nullopt;
    py::list rows(group_model.attr("_base_manager"_n)
                      .attr("db_manager"_n)(alias)
                      .attr("filter"_n)("pk"_a = group_id)
                      .attr("order_by"_n)(*order)
                      .attr("values_list"_n)(*columns));
    // The attribute's own read raises DoesNotExist for a missing group.
    if (py::len(rows) == 0) return py::list(self.attr("routing_group"_n).attr("privatewanrouters"_n).attr("all"_n)());
    const size_t first_router = py::len(group_columns), end = py::len(columns);
    py::tuple first = rows[0];
    py::object group = group_model.attr("from_db"_n)(alias, group_columns, first[py::slice(0, first_router, 1)]);
    py::object to_group = ov::orm::descriptor_field(py::type::of(self).attr("routing_group"_n));
    // A group another thread's read put there meanwhile stays.
    if (ov::orm::is_cached(to_group, self))
        group = ov::orm::get_cached_value(to_group, self);
    else
        ov::orm::set_cached_value(to_group, self, group);
    py::object from_router = router_model.attr("_meta"_n).attr("get_field"_n)("routing_group");
    py::object router_pk = router_model.attr("_meta"_n).attr("pk"_n).attr("attname"_n);
    py::list routers;
    for (py::handle fetched : rows) {
        py::tuple row = py::reinterpret_borrow<py::tuple>(fetched);
        py::object values = row[py::slice(first_router, end, 1)];
        py::object router = router_model.attr("from_db"_n)(alias, router_columns, values);
        if (router.attr(router_pk).is_none()) continue;
        ov::orm::set_cached_value(from_router, router, group);
        routers.append(router);
    }
    return routers;
}

}  // namespace

py::list group_routers(py::handle self) {
    return BuildReads::remembered(self, &BuildReads::routers, [&]() -> py::object {
        py::object group = self.attr("routing_group_id"_n);
        bool loaded = false;
        if (ov::fast_paths()) {
            PyObject* fields = ov::fields_cache(self.ptr());
            loaded = fields && PyDict_GetItemString(fields, "routing_group");
            Py_XDECREF(fields);
        }
        // Without a group the caller loaded, the group and its routers come
        // in one statement instead of one each.
        if (ov::fast_paths() && !group.is_none() && !loaded) {
            if (std::optional<py::list> routers = group_with_routers(self, group)) return *routers;
        }
        return py::list(self.attr("routing_group"_n).attr("privatewanrouters"_n).attr("all"_n)());
    });
}

}  // namespace aggregator
