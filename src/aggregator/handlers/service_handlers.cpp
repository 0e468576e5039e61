// Services exist in the version 2 document only, so their changes go out
// only to an aggregator that runs the current configuration version.
#include "handlers/handler_support.hpp"

namespace aggregator {

using namespace handlers;

namespace {

// What sets one kind of service apart from the other: the signals its three events go out under,
// and whether a change also touches the rest of the aggregator's configuration. Each public
// handler below pairs one Family with its own signature and hands both to updated, created or
// deleted, which do the work.
struct Family {
    const char* updated_signal;
    const char* created_signal;
    const char* deleted_signal;
    // The connected IPs of a service are routed by the aggregator, so its
    // whole configuration changes with them, on any configuration version.
    bool recompute;
};

// The initialisers are positional and the three names share one type, so they have to stay in the
// order updated, created, deleted. A swap would still compile and announce the wrong event.
constexpr Family kConnectedIPService{"connectedip_service_updated_configupdate",
                                     "connectedip_service_created_configupdate",
                                     "connectedip_service_deleted_configupdate", true};
constexpr Family kBondService{"bond_service_updated_configupdate", "bond_service_created_configupdate",
                              "bond_service_deleted_configupdate", false};

// An equality test: a node on an older, newer or unknown version gets none.
bool runs_current_version(py::handle self) {
    // Python's == is used, so a last_config_version of None simply differs from a version number,
    // where an ordering comparison would raise.
    return self.attr("last_config_version"_n).equal(global("settings").attr("CURRENT_CONFIG_VERSION"_n));
}

// Tells whether the signal may go out, but also does the recompute, so it is to be called once per
// event. The order counts: an aggregator that takes no updates gets neither, and the recompute
// comes before the version test because it is due on any version. For a connected IP service on an
// outdated aggregator, computed_config_update_handler runs and the result is false; for a bond
// service there, nothing happens at all.
bool passes(py::handle self, const Family& family) {
    if (!updates_allowed(self)) return false;
    if (family.recompute) self.attr("computed_config_update_handler"_n)();
    return runs_current_version(self);
}

py::object updated(py::handle self, const py::args& args, const py::kwargs& kwargs, const ov::Signature& signature,
                   const Family& family) {
    // The four values follow the signature without self: a[0] the service, a[1] the version 1
    // diff, a[2] the version 2 diff, a[3] the user.
    auto a = signature.take<4>(args, kwargs);
    if (!passes(self, family)) return py::none();
    // The diff goes out without a for_version choice, since passes() has let only the current
    // configuration version through.
    signal(family.updated_signal)
        .attr("send"_n)("sender"_a = me(self), "updated"_a = a[0], "config"_a = a[2], "user"_a = a[3]);
    return py::none();
}

py::object created(py::handle self, const py::args& args, const py::kwargs& kwargs, const ov::Signature& signature,
                   const Family& family) {
    auto [service, user] = signature.take<2>(args, kwargs);
    if (!passes(self, family)) return py::none();
    // Built after the gate, so no configuration is worked out for an aggregator that will not be
    // told.
    py::object config = service.attr("get_config_dict_v2"_n)();
    signal(family.created_signal)
        .attr("send"_n)("sender"_a = me(self), "created"_a = service, "config"_a = config, "user"_a = user);
    return py::none();
}

py::object deleted(py::handle self, const py::args& args, const py::kwargs& kwargs, const ov::Signature& signature,
                   const Family& family) {
    auto [service, user] = signature.take<2>(args, kwargs);
    if (!passes(self, family)) return py::none();
    // A deletion carries no configuration; the receiver gets just the service object and the user.
    signal(family.deleted_signal).attr("send"_n)("sender"_a = me(self), "deleted"_a = service, "user"_a = user);
    return py::none();
}

// Every signature names self first, but take does not count it: the five names here go with
// take<4> in updated, the three of the created and deleted signatures with take<2>. Changing a
// list means changing that count too.
const ov::MemberSignature connectedip_service_updated_handler_sig{
    "connectedip_service_updated_handler", {"self", "updated_service", "diff_v1", "diff_v2", "user"}};
const ov::MemberSignature connectedip_service_created_handler_sig{
    "connectedip_service_created_handler", {"self", "created_service", "user"}};
const ov::MemberSignature connectedip_service_deleted_handler_sig{
    "connectedip_service_deleted_handler", {"self", "deleted_service", "user"}};
const ov::MemberSignature bond_service_updated_handler_sig{
    "bond_service_updated_handler", {"self", "updated_service", "diff_v1", "diff_v2", "user"}};
const ov::MemberSignature bond_service_created_handler_sig{
    "bond_service_created_handler", {"self", "created_service", "user"}};
const ov::MemberSignature bond_service_deleted_handler_sig{
    "bond_service_deleted_handler", {"self", "deleted_service", "user"}};

}  // namespace

// The arguments are passed on unparsed and unpacked in the shared function, against the signature
// given here.
py::object connectedip_service_updated_handler(py::handle self, py::args args, py::kwargs kwargs) {
    return updated(self, args, kwargs, connectedip_service_updated_handler_sig, kConnectedIPService);
}
py::object connectedip_service_created_handler(py::handle self, py::args args, py::kwargs kwargs) {
    return created(self, args, kwargs, connectedip_service_created_handler_sig, kConnectedIPService);
}
py::object connectedip_service_deleted_handler(py::handle self, py::args args, py::kwargs kwargs) {
    return deleted(self, args, kwargs, connectedip_service_deleted_handler_sig, kConnectedIPService);
}
// With kBondService there is no recompute, so this and the two handlers after it have no effect
// unless the aggregator runs the current version.
py::object bond_service_updated_handler(py::handle self, py::args args, py::kwargs kwargs) {
    return updated(self, args, kwargs, bond_service_updated_handler_sig, kBondService);
}
py::object bond_service_created_handler(py::handle self, py::args args, py::kwargs kwargs) {
    return created(self, args, kwargs, bond_service_created_handler_sig, kBondService);
}
py::object bond_service_deleted_handler(py::handle self, py::args args, py::kwargs kwargs) {
    return deleted(self, args, kwargs, bond_service_deleted_handler_sig, kBondService);
}

}  // namespace aggregator
