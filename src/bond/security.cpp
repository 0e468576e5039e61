// Tunnel security settings as the tunnel's configuration needs them.
#include "bond.hpp"

namespace bond {

namespace {

bool security_is(py::handle self, const char* code) {
    return equal(self.attr("tunnel_security"), self.attr("SECURITY_CHOICES").attr(code));
}

}  // namespace

py::object tunnel_authenticate(py::handle self) { return py::bool_(security_is(self, "hmac")); }

py::object encryption_enabled(py::handle self) { return py::bool_(security_is(self, "encryption")); }

py::object filter_unrecognized_traffic(py::handle self) { return self.attr("source_address_verification"); }

// No fallback: a cipher without a priority string must not silently get
// another cipher's.
py::object encryption_priority_string(py::handle self) {
    return global("PRIORITY_MAPPINGS")[self.attr("encryption_cipher")];
}

py::object encryption_aggregator_priority_string(py::handle) { return global("AGGREGATOR_PRIORITY_STRING"); }

}  // namespace bond
