// Deleting a bond: everything that hangs on it goes first, each through its
// own delete with the acting user, so the nodes concerned hear of it; then
// the bond, after which its primary aggregator and its space compare what
// they serve now with what they served before.
#include "bond.hpp"
#include "all_or_nothing.hpp"

namespace bond {

namespace {

void delete_each(py::handle rows, py::handle user) {
    for (py::handle row : rows) row.attr("delete"_n)("user"_a = user);
}

void delete_connected_ip_services(py::handle cip, py::handle user) {
    py::object services = global("chain")(cip.attr("dhcpv6nontemporaryaddressservice_set"_n).attr("all"_n)(),
                                          cip.attr("dhcpv6prefixdelegationservice_set"_n).attr("all"_n)(),
                                          cip.attr("routeradvertisementservice_set"_n).attr("all"_n)());
    delete_each(services, user);
    // Most connected IPs run no dnsmasq service.
    try {
        cip.attr("dnsmasq"_n).attr("delete"_n)("user"_a = user);
    } catch (py::error_already_set& e) {
        if (!e.matches(global("ObjectDoesNotExist"))) throw;
    }
}

}  // namespace

py::object bond_delete(py::handle self, py::args args, py::kwargs kwargs) {
    py::object bond_id = self.attr("id"_n);
    // All or nothing: a failure part-way leaves the bond whole instead of a
    // bond without its legs or routes, and the instance with its key.
    ov::all_or_nothing(self, ov::write_alias(self, args, kwargs, 0), [&]() -> py::object {
        self.attr("_user"_n) = self.attr("get_user"_n)(kwargs);
        py::object user = self.attr("_user"_n);

        delete_each(self.attr("dnscacheservice_set"_n).attr("all"_n)(), user);
        delete_each(self.attr("route_set"_n).attr("all"_n)(), user);
        delete_each(self.attr("cpenatip_set"_n).attr("all"_n)(), user);
        // Every connected IP's services go before any connected IP.
        for (py::handle cip : self.attr("connectedip_set"_n).attr("all"_n)()) delete_connected_ip_services(cip, user);
        delete_each(self.attr("connectedip_set"_n).attr("all"_n)(), user);
        delete_each(self.attr("leg_set"_n).attr("select_subclasses"_n)().attr("all"_n)(), user);

        py::object config_update = global("apps").attr("get_model"_n)("ovconfig", "ConfigUpdate");
        for (py::handle row : config_update.attr("objects"_n).attr("filter"_n)("bond_id"_a = bond_id)) {
            row.attr("delete"_n)();
        }

        // The snapshots live on these objects; the comparison below must
        // run on the same ones.
        py::object aggregator = self.attr("aggregator"_n);
        aggregator.attr("cache_related"_n)();
        py::object space = self.attr("space"_n);
        space.attr("cache_related"_n)();

        self.attr("bond_status"_n).attr("delete"_n)();
        self.attr("bonder"_n).attr("delete"_n)("user"_a = user);
        ov::super_attr(bond_cls, self, "delete")(*args, **kwargs);

        global("bond_deleted").attr("send"_n)("sender"_a = py::type::handle_of(self), "instance"_a = self,
                                            "user"_a = user);
        aggregator.attr("handle_related_changes_remove"_n)(user);
        space.attr("handle_related_changes"_n)(user);
        return py::none();
    });
    global("logger").attr("info"_n)(py::str("Deleted bond %s").attr("__mod__"_n)(py::make_tuple(bond_id)));
    return py::none();
}

}  // namespace bond
