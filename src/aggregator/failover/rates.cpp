// Traffic totals of the bonds that run on the aggregator now, from their
// status rows. The database sums; no bond is loaded.
#include "aggregator.hpp"

namespace aggregator {

namespace {

py::object aggregate(py::object bonds, py::object expression) {
    return bonds.attr("aggregate"_n)("value"_a = expression)[py::str("value")];
}

// A rate sample older than RATE_EXPIRY seconds no longer describes the
// traffic; with no fresh sample at all the total is unknown (None), not 0.
py::object recent_total(py::handle self, const char* rate_field) {
    py::object limit = global("timezone").attr("now"_n)() -
                       global("datetime").attr("timedelta"_n)("seconds"_a = global("RATE_EXPIRY"));
    py::object fresh = self.attr("current_bonds"_n).attr("filter"_n)("bond_status__rates_updated__gt"_a = limit);
    return aggregate(fresh, global("Sum")(std::string("bond_status__") + rate_field));
}

}  // namespace

py::object upload_rate(py::handle self) { return recent_total(self, "upload_rate"); }

py::object download_rate(py::handle self) { return recent_total(self, "download_rate"); }

py::object rates_updated(py::handle self) {
    return aggregate(self.attr("current_bonds"_n).attr("all"_n)(), global("Max")("bond_status__rates_updated"));
}

}  // namespace aggregator
