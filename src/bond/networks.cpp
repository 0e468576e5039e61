// The bond's legacy routing-object query sets and the networks it has routed
// publicly at the aggregator.
#include "bond.hpp"
#include "orm/caller_objects.hpp"

#include <string>

namespace bond {

namespace {

bool routed_at_aggregator(py::handle row) {
    return equal(row.attr("get_routing_method"_n)(), global("RoutingMethod").attr("AGGREGATOR"_n));
}

bool has_version(py::handle value, int version) { return equal(value.attr("version"_n), py::int_(version)); }

// The next item of `it`, or a null object once it is exhausted.
py::object next_of(py::handle it) {
    PyObject* item = PyIter_Next(it.ptr());
    if (!item) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(item);
}

// One walk over the bond's routed networks. The aggregator's policy routing
// consumes these one by one and may stop early, so each related set is read
// only when the walk reaches it (or taken from the rows prefetched with the
// bond), never up front.
class RoutedNetworks {
public:
    RoutedNetworks(py::object bond, int family) : bond_(std::move(bond)), family_(family) {}

    py::object next() {
        try {
            return family_ == 4 ? next_ipv4() : next_ipv6();
        } catch (...) {
            // Like a generator, a walk that failed is over.
            finish();
            throw;
        }
    }

private:
    enum Stage { CONNECTED_IPS, ROUTES, CPE_NAT_IPS, DONE };

    // The next row of the related set of the current stage; a null object
    // when the set is exhausted, which moves the walk to the next stage.
    py::object next_row(const char* related_set, Stage following) {
        if (!rows_) rows_ = py::iter(ov::related_rows(bond_, related_set));
        py::object row = next_of(rows_);
        if (!row) {
            rows_ = py::object();
            stage_ = following;
        }
        return row;
    }

    py::object next_ipv4() {
        for (;;) {
            switch (stage_) {
                case CONNECTED_IPS: {
                    py::object ip = next_row("connectedip_set", ROUTES);
                    if (ip && truthy(ip.attr("enabled"_n)) && equal(ip.attr("ip_version"_n), py::int_(4)) &&
                        routed_at_aggregator(ip))
                        return ip.attr("ip"_n).attr("network"_n);
                    break;
                }
                case ROUTES: {
                    py::object route = next_row("route_set", CPE_NAT_IPS);
                    if (route && routed_route(route)) return route.attr("network"_n);
                    break;
                }
                case CPE_NAT_IPS: {
                    py::object nat = next_row("cpenatip_set", DONE);
                    if (!nat || !truthy(nat.attr("enabled"_n))) break;
                    // A CPE NAT IP is meant to be IPv4; an IPv6 one that got
                    // stored anyway has no place in the IPv4 rules (it would
                    // become a bogus "/32" network or fail mid-walk).
                    py::object address = global("ip_address")(py::str(nat.attr("ip"_n)));
                    if (!has_version(address, 4)) break;
                    return global("ip_network")(py::str(address).cast<std::string>() + "/32");
                }
                case DONE:
                    throw py::stop_iteration();
            }
        }
    }

    py::object next_ipv6() {
        static const char* const service_sets[] = {"dhcpv6nontemporaryaddressservice_set",
                                                   "dhcpv6prefixdelegationservice_set",
                                                   "routeradvertisementservice_set"};
        static const char* const service_networks[] = {"pool", "prefix", "prefix"};
        for (;;) {
            switch (stage_) {
                case CONNECTED_IPS: {
                    if (connected_ip_) {
                        // The services of this connected IP, one set after
                        // the other, then its own network.
                        if (service_kind_ < 3) {
                            if (!services_)
                                services_ = py::iter(ov::related_rows(connected_ip_, service_sets[service_kind_]));
                            py::object service = next_of(services_);
                            if (!service) {
                                services_ = py::object();
                                ++service_kind_;
                            } else if (truthy(service.attr("enabled"_n)) && routed_at_aggregator(service)) {
                                return service.attr(service_networks[service_kind_]);
                            }
                            break;
                        }
                        py::object ip = std::move(connected_ip_);
                        connected_ip_ = py::object();
                        if (routed_at_aggregator(ip)) return ip.attr("ip"_n).attr("network"_n);
                        break;
                    }
                    py::object ip = next_row("connectedip_set", ROUTES);
                    if (ip && truthy(ip.attr("enabled"_n)) && equal(ip.attr("ip_version"_n), py::int_(6))) {
                        connected_ip_ = std::move(ip);
                        service_kind_ = 0;
                    }
                    break;
                }
                case ROUTES: {
                    py::object route = next_row("route_set", DONE);
                    if (route && routed_route(route)) return route.attr("network"_n);
                    break;
                }
                case CPE_NAT_IPS:
                case DONE:
                    throw py::stop_iteration();
            }
        }
    }

    bool routed_route(py::handle route) const {
        return truthy(route.attr("enabled"_n)) && has_version(route.attr("network"_n), family_) &&
               routed_at_aggregator(route);
    }

    void finish() {
        stage_ = DONE;
        rows_ = services_ = connected_ip_ = py::object();
    }

    py::object bond_;
    int family_;
    Stage stage_ = CONNECTED_IPS;
    py::object rows_;          // iterator over the current stage's rows
    py::object connected_ip_;  // IPv6 walk: the connected IP whose services come next
    int service_kind_ = 0;     // index into service_sets
    py::object services_;      // iterator over one service set of connected_ip_
};

}  // namespace

void define_routed_networks(py::module_& m) {
    py::class_<RoutedNetworks>(m, "RoutedNetworks", py::module_local(),
                               "The networks of a bond routed publicly at the aggregator, read as iterated.")
        .def("__iter__", &ov::iterator_itself, "Return the iterator itself.")
        .def("__next__", &RoutedNetworks::next, "Return the next routed network, read now; StopIteration at the end.");
}

py::object legacy_legs(py::handle self) { return self.attr("legacyleg_set"_n).attr("all"_n)(); }

py::object legacy_routes(py::handle self) {
    return self.attr("route_set"_n).attr("filter"_n)("network__family"_a = 4);
}

py::object legacy_connectedips(py::handle self) {
    return self.attr("connectedip_set"_n).attr("filter"_n)("ip__family"_a = 4);
}

py::object get_public_routed_ipv4_networks(py::handle self) {
    return py::cast(RoutedNetworks(py::reinterpret_borrow<py::object>(self), 4));
}

py::object get_public_routed_ipv6_networks(py::handle self) {
    return py::cast(RoutedNetworks(py::reinterpret_borrow<py::object>(self), 6));
}

}  // namespace bond
