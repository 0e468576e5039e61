// The flat link record list of the legacy per-aggregator endpoints: the
// aggregator's own link, every reported leg of its current bonds and each
// such bond's tunnel.
#include "aggregator.hpp"

namespace aggregator {

namespace {

py::object rounded(py::handle rate) { return global("round_to_mbps")(rate); }

// A leg with no recorded speed adds nothing to its bond's totals.
py::object speed_or_zero(py::object speed) { return speed.is_none() ? py::int_(0) : speed; }

// The totals are fixed at "0", whoever calls. The state is passed as the text "1" or "0", and the
// category tells the kinds of record apart: "0" the aggregator's own link, "1" a leg, "2" a bond's
// tunnel.
py::dict record(py::object name, py::object id, py::object gateway, py::object livein, py::object liveout,
                py::object downloadspeed, py::object uploadspeed, const char* state, const char* category) {
    py::dict r;
    r["name"] = name;
    r["id"] = id;
    r["gateway"] = gateway;
    r["livein"] = livein;
    r["liveout"] = liveout;
    r["totalin"] = py::str("0");
    r["totalout"] = py::str("0");
    r["downloadspeed"] = downloadspeed;
    r["uploadspeed"] = uploadspeed;
    r["state"] = py::str(state);
    r["category"] = py::str(category);
    return r;
}

// A leg under test counts as up; any other state, None included, counts as down.
bool reports_up(py::handle leg_status) {
    py::object state = leg_status.attr("state"_n);
    return state.equal(py::str("up")) || state.equal(py::str("testing"));
}

}  // namespace

const ov::MemberSignature get_lv_records_sig{"get_lv_records", {"self", "/", "reporter"}};

py::object get_lv_records(py::handle self, py::args args, py::kwargs kwargs) {
    auto bound = get_lv_records_sig.bind(args, kwargs);
    // Any reporter other than "bonder" selects the aggregator's view. The choice affects only the
    // up or down state; rates and the gateway come from the aggregator's status either way.
    const bool bonder_reports = bound[0].equal(py::str("bonder"));

    py::object records = global("deque")();
    // Held back until the loop ends, so that the tunnels of all bonds follow the legs of all
    // bonds.
    py::list bond_records;
    py::object rate_in = py::int_(0);   // receive side: leg rx plus bond download
    py::object rate_out = py::int_(0);  // transmit side: leg tx plus bond upload

    for (py::handle bond : self.attr("current_bonds"_n).attr("order_by"_n)("id")) {
        py::object hostname = bond.attr("bonder"_n).attr("hostname"_n);
        // Counts reported legs only, so names stay consecutive: if the second of three legs is
        // skipped, the others end in 0 and 1.
        long index = 0;
        py::object down_speed = py::int_(0);
        py::object up_speed = py::int_(0);
        bool up = false;
        for (py::handle leg : bond.attr("leg_set"_n).attr("select_subclasses"_n)()) {
            py::object bonder_status = leg.attr("bonder_status"_n);
            py::object aggregator_status = leg.attr("aggregator_status"_n);
            // Both sides must have a status, even though only one supplies the state.
            if (aggregator_status.is_none() || bonder_status.is_none()) continue;
            py::object reporter_status = bonder_reports ? bonder_status : aggregator_status;
            bool leg_up = reports_up(reporter_status);
            // Directions are seen from the bond: what the aggregator transmits on a leg is that
            // leg's livein.
            records.attr("append"_n)(record(py::str(hostname) + py::str(py::int_(index)), leg.attr("id"_n),
                                          aggregator_status.attr("connected_tunnel_ip"_n),
                                          rounded(aggregator_status.attr("tx_rate"_n)),
                                          rounded(aggregator_status.attr("rx_rate"_n)), leg.attr("down_speed"_n),
                                          leg.attr("up_speed"_n), leg_up ? "1" : "0", "1"));
            ++index;
            // A failover leg stays out of the bond's speeds but still counts towards its rates and
            // state. Legs of 50 and 20 plus a failover leg of 10 give 70.
            if (!truthy(leg.attr("failover"_n))) {
                down_speed = down_speed + speed_or_zero(leg.attr("down_speed"_n));
                up_speed = up_speed + speed_or_zero(leg.attr("up_speed"_n));
            }
            // Summed unrounded; rounding happens once, on the final totals.
            rate_in = rate_in + aggregator_status.attr("rx_rate"_n);
            rate_out = rate_out + aggregator_status.attr("tx_rate"_n);
            up = up || leg_up;
        }
        // A bond without a reported leg gets no tunnel record and adds no rates.
        if (index == 0) continue;
        py::object download = bond.attr("download_rate"_n);
        py::object upload = bond.attr("upload_rate"_n);
        bond_records.append(record(py::str("t-{}").format(hostname), bond.attr("id"_n), py::str("0"), rounded(download),
                                   rounded(upload), down_speed, up_speed, up ? "1" : "0", "2"));
        // With leg rx 3 and tx 8, download 8 and upload 3, both totals grow by 11.
        rate_in = rate_in + download;
        rate_out = rate_out + upload;
    }

    records.attr("extend"_n)(bond_records);
    // Added last because its rates need every bond summed, yet placed first in the deque. Its
    // speeds and state are constants.
    records.attr("appendleft"_n)(record(py::str("Link1"), self.attr("id"_n), self.attr("ip"_n), rounded(rate_in),
                                      rounded(rate_out), py::str("100000"), py::str("100000"), "1", "0"));
    return records;
}

}  // namespace aggregator
