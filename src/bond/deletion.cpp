// Deleting a bond: everything that hangs on it goes first, each through its
// own delete with the acting user, so the nodes concerned hear of it; then
// the bond, after which its primary aggregator and its space compare what
// they serve now with what they served before.
#include "bond.hpp"

namespace bond {

namespace {

void delete_each(py::handle rows, py::handle user) {
    for (py::handle row : rows) row.attr("delete")("user"_a = user);
}

void delete_connected_ip_services(py::handle cip, py::handle user) {
    py::object services = global("chain")(cip.attr("dhcpv6nontemporaryaddressservice_set").attr("all")(),
                                          cip.attr("dhcpv6prefixdelegationservice_set").attr("all")(),
                                          cip.attr("routeradvertisementservice_set").attr("all")());
    delete_each(services, user);
    // Most connected IPs run no dnsmasq service.
    try {
        cip.attr("dnsmasq").attr("delete")("user"_a = user);
    } catch (py::error_already_set& e) {
        if (!e.matches(global("ObjectDoesNotExist"))) throw;
    }
}

}  // namespace

py::object bond_delete(py::handle self, py::args args, py::kwargs kwargs) {
    py::object bond_id = self.attr("id");
    // One atomic block: a failure part-way leaves the bond whole instead of
    // a bond without its legs or routes; inside a caller's transaction it
    // is a savepoint.
    ov::with(ov::atomic(), [&]() -> py::object {
        self.attr("_user") = self.attr("get_user")(kwargs);
        py::object user = self.attr("_user");

        delete_each(self.attr("dnscacheservice_set").attr("all")(), user);
        delete_each(self.attr("route_set").attr("all")(), user);
        delete_each(self.attr("cpenatip_set").attr("all")(), user);
        // Every connected IP's services go before any connected IP.
        for (py::handle cip : self.attr("connectedip_set").attr("all")()) delete_connected_ip_services(cip, user);
        delete_each(self.attr("connectedip_set").attr("all")(), user);
        delete_each(self.attr("leg_set").attr("select_subclasses")().attr("all")(), user);

        py::object config_update = global("apps").attr("get_model")("ovconfig", "ConfigUpdate");
        for (py::handle row : config_update.attr("objects").attr("filter")("bond_id"_a = bond_id)) {
            row.attr("delete")();
        }

        // The snapshots live on these objects; the comparison below must
        // run on the same ones.
        py::object aggregator = self.attr("aggregator");
        aggregator.attr("cache_related")();
        py::object space = self.attr("space");
        space.attr("cache_related")();

        self.attr("bond_status").attr("delete")();
        self.attr("bonder").attr("delete")("user"_a = user);
        ov::super_attr(bond_cls, self, "delete")(*args, **kwargs);

        global("bond_deleted").attr("send")("sender"_a = py::type::handle_of(self), "instance"_a = self,
                                            "user"_a = user);
        aggregator.attr("handle_related_changes_remove")(user);
        space.attr("handle_related_changes")(user);
        return py::none();
    });
    global("logger").attr("info")(py::str("Deleted bond %s").attr("__mod__")(py::make_tuple(bond_id)));
    return py::none();
}

}  // namespace bond
