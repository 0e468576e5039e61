// Private WAN routers are nodes the aggregator peers with; aggregator
// software from 6.1 on hears of them as nodes. Started speed tests go to
// the node base.
#include "handlers/handler_support.hpp"

namespace aggregator {

using namespace handlers;

namespace {

// Software before 6.1 has no notion of router nodes.
bool hears_of_routers(py::handle self) {
    return updates_allowed(self) && truthy(self.attr("should_send_privatewanrouter_updates"_n)());
}

}  // namespace

const ov::MemberSignature speed_test_started_handler_sig{"speed_test_started_handler", {"self", "test"}};

py::object speed_test_started_handler(py::handle self, py::args args, py::kwargs kwargs) {
    auto [test] = speed_test_started_handler_sig.take<1>(args, kwargs);
    if (!updates_allowed(self)) return py::none();
    base_handler(self, "speed_test_started_handler")(test);
    return py::none();
}

const ov::MemberSignature privatewanrouter_created_handler_sig{
    "privatewanrouter_created_handler", {"self", "created_privatewanrouter", "user"}};

py::object privatewanrouter_created_handler(py::handle self, py::args args, py::kwargs kwargs) {
    auto [router, user] = privatewanrouter_created_handler_sig.take<2>(args, kwargs);
    if (!hears_of_routers(self)) return py::none();
    py::object build =
        for_version(self, router.attr("get_basic_config_dict_v1"_n), router.attr("get_basic_config_dict_v2"_n));
    py::object config = build();
    signal("node_created_configupdate")
        .attr("send"_n)("sender"_a = me(self), "created"_a = router, "config"_a = config, "user"_a = user);
    return py::none();
}

const ov::MemberSignature privatewanrouter_updated_handler_sig{
    "privatewanrouter_updated_handler", {"self", "updated_privatewanrouter", "diff_v1", "diff_v2", "user"}};

py::object privatewanrouter_updated_handler(py::handle self, py::args args, py::kwargs kwargs) {
    auto a = privatewanrouter_updated_handler_sig.take<4>(args, kwargs);
    if (!hears_of_routers(self)) return py::none();
    py::object changes = for_version(self, a[1], a[2]);
    // The aggregator knows a router only by its basic configuration; other
    // changes of the router are none of its business.
    py::dict basic_changes;
    py::object router_model = global("apps").attr("get_model"_n)("ovnode.PrivateWANRouter");
    for (py::handle key : router_model.attr("basic_config_fields"_n)) {
        if (contains(changes, key)) basic_changes[key] = changes[key];
    }
    signal("node_updated_configupdate")
        .attr("send"_n)("sender"_a = me(self), "updated"_a = a[0], "config"_a = basic_changes, "user"_a = a[3]);
    return py::none();
}

const ov::MemberSignature privatewanrouter_deleted_handler_sig{
    "privatewanrouter_deleted_handler", {"self", "deleted_privatewanrouter", "user"}};

py::object privatewanrouter_deleted_handler(py::handle self, py::args args, py::kwargs kwargs) {
    auto [router, user] = privatewanrouter_deleted_handler_sig.take<2>(args, kwargs);
    if (!hears_of_routers(self)) return py::none();
    signal("node_deleted_configupdate").attr("send"_n)("sender"_a = me(self), "deleted"_a = router, "user"_a = user);
    return py::none();
}

}  // namespace aggregator
