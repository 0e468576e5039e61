// Tunnel security settings as the tunnel's configuration needs them.
#include "bond.hpp"

namespace bond {

namespace {

bool security_is(py::handle self, py::handle code) {
    return equal(self.attr("tunnel_security"_n), self.attr("SECURITY_CHOICES"_n).attr(code));
}

}  // namespace

py::object tunnel_authenticate(py::handle self) { return py::bool_(security_is(self, "hmac"_n)); }

py::object encryption_enabled(py::handle self) { return py::bool_(security_is(self, "encryption"_n)); }

py::object filter_unrecognized_traffic(py::handle self) { return self.attr("source_address_verification"_n); }

// No fallback: a cipher without a priority string must not silently get
// another cipher's.
py::object encryption_priority_string(py::handle self) {
    return global("PRIORITY_MAPPINGS")[self.attr("encryption_cipher"_n)];
}

py::object encryption_aggregator_priority_string(py::handle) { return global("AGGREGATOR_PRIORITY_STRING"); }

}  // namespace bond
