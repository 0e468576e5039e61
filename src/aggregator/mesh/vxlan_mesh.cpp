// The managed-mesh VXLAN interface records of an aggregator: per managed-mesh
// space an internal interface towards the aggregators of its own routing
// group and an external one towards all other routing groups, each only when
// it has an endpoint. With encryption the endpoints are the peers' WireGuard
// link addresses, without it their own addresses. Each record is worked out
// when the caller asks for it.
#include <deque>
#include <functional>

#include "bird/bird.hpp"

namespace aggregator {

using bird::add;

namespace {

py::object number(long long v) { return py::int_(v); }

py::object mul(py::handle a, py::handle b) {
    PyObject* r = PyNumber_Multiply(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

class MeshVxlanRecords {
public:
    explicit MeshVxlanRecords(py::object self) : self_(std::move(self)) {
        py::object settings = settings_row(self_);
        within_ = truthy(settings.attr("private_wan_encrypt_within_routing_groups"_n));
        between_ = truthy(settings.attr("private_wan_encrypt_between_routing_groups"_n));
        port_ = settings.attr("private_wan_mesh_port"_n);
    }

    py::object next() {
        if (done_) throw py::stop_iteration();
        try {
            while (pending_.empty()) {
                if (!rows_) rows_ = py::iter(self_.attr("get_space_managed_mesh_aggregator_groups"_n)());
                py::object row = py::reinterpret_steal<py::object>(PyIter_Next(rows_.ptr()));
                if (!row) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    done_ = true;
                    throw py::stop_iteration();
                }
                plan_space(row);
            }
            py::object record = pending_.front()(*this);
            pending_.pop_front();
            return record;
        } catch (py::stop_iteration&) {
            throw;
        } catch (...) {
            // Like a generator, a sequence that failed is over.
            done_ = true;
            pending_.clear();
            throw;
        }
    }

private:
    void plan_space(py::handle row) {
        py::object space_id = row[py::int_(0)], key = row[py::int_(1)], groups = row[py::int_(2)];
        py::object base = add(number(8388608), mul(number(2), space_id));
        py::object vni_int = add(base, global("MESH_INT_IDX"));
        py::object vni_ext = add(base, global("MESH_EXT_IDX"));
        py::object peer_base = global("WIREGUARD_PEER_BASE");
        py::object own_id = self_.attr("id"_n);
        py::str own_ip(self_.attr("ip"_n));
        py::object ip_address = global("ip_address");

        py::list local, remote;
        for (py::handle group : groups) {
            py::object ids = group["aggregator_ids"], ips = group["aggregator_ips"];
            bool own_group = truthy(ids.attr("__contains__"_n)(own_id));
            if (own_group) {
                if (within_) {
                    for (py::handle id : ids)
                        if (!py::reinterpret_borrow<py::object>(id).equal(own_id))
                            local.append(py::make_tuple(vni_int, ip_address(add(peer_base, id))));
                } else {
                    for (py::handle ip : ips)
                        if (!py::str(ip).equal(own_ip)) local.append(py::make_tuple(vni_int, ip_address(ip)));
                }
            } else if (between_) {
                for (py::handle id : ids) remote.append(py::make_tuple(vni_ext, ip_address(add(peer_base, id))));
            } else {
                for (py::handle ip : ips) remote.append(py::make_tuple(vni_ext, ip_address(ip)));
            }
        }
        if (py::len(local) > 0)
            pending_.push_back([space_id, key, vni_int, local](MeshVxlanRecords& records) {
                return records.record(space_id, key, "-int", records.within_ ? 1370 : 1450, vni_int, local);
            });
        if (py::len(remote) > 0)
            pending_.push_back([space_id, key, vni_ext, remote](MeshVxlanRecords& records) {
                return records.record(space_id, key, "-ext", records.between_ ? 1370 : 1450, vni_ext, remote);
            });
    }

    py::object record(py::object space_id, py::object key, const char* suffix, int mtu, py::object vni,
                      py::list entries) {
        py::list endpoints;
        py::object endpoint_cls = global("VXLANEndpoint");
        for (py::handle entry : entries)
            endpoints.append(endpoint_cls("address"_a = entry[py::int_(1)], "port"_a = port_, "vni"_a = entry[py::int_(0)]));
        // The routing group's digits followed by those of the starting id plus the VNI.
        py::str digits = py::str("{}{}").format(self_.attr("routing_group_id"_n),
                                                add(global("PRIVATE_WAN_VXLAN_STARTING_ID"), vni));
        py::object id = ov::name("builtins", "int")(digits);
        py::object value = global("VXLANInterface")("id"_a = id, "node"_a = self_,
                                                    "ifname"_a = py::str("msh-{}{}").format(key, suffix),
                                                    "mtu"_a = mtu, "vni"_a = vni, "space_id"_a = space_id,
                                                    "port"_a = port_);
        value.attr("endpoints"_n) = endpoints;
        value.attr("ip_addresses"_n) = ov::list(py::str(self_.attr("get_mesh_ip_address"_n)(space_id)));
        return value.attr("get_config_dict_v2"_n)();
    }

    py::object self_;
    py::object rows_;
    py::object port_;
    bool within_ = false, between_ = false, done_ = false;
    // Each record still to be made, given the sequence it belongs to when it
    // is made: the sequence is moved into its Python object after it is
    // built, so nothing here may hold on to its address.
    std::deque<std::function<py::object(MeshVxlanRecords&)>> pending_;
};

}  // namespace

void define_mesh_vxlan_types(py::module_& m) {
    py::class_<MeshVxlanRecords>(m, "ManagedMeshVxlanRecords", py::module_local(),
                                 "The managed-mesh VXLAN interface records of an aggregator, worked out as read.")
        .def("__iter__", &ov::iterator_itself, "Return the iterator itself.")
        .def("__next__", &MeshVxlanRecords::next,
             "Return the next VXLAN interface record, worked out now; StopIteration at the end.");
}

py::object get_managed_mesh_vxlan_configurations(py::handle self) {
    return py::cast(MeshVxlanRecords(py::reinterpret_borrow<py::object>(self)));
}

}  // namespace aggregator
