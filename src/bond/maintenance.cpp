// Small operations the rest of the server asks of a bond: moving it back to
// its primary aggregator, restarting it, the negotiated configurations its
// nodes reported and the paths of its pages.
#include "bond.hpp"

namespace bond {

namespace {

// The text is formatted here, so the log record carries the final line.
void log_info(const char* text, py::handle value) {
    global("logger").attr("info"_n)(py::str(text).attr("__mod__"_n)(py::make_tuple(value)));
}

// The decoded JSON a node reported, or None when it reported nothing.
py::object negotiated_config(py::handle self, const char* field) {
    py::object text = self.attr(field);
    if (!truthy(text)) return py::none();
    return global("json").attr("loads"_n)(text);
}

py::object page_path(py::handle self, const char* route) {
    // Looked up at each call, as `django.urls.reverse` would be by a caller.
    return ov::import("django.urls").attr("reverse"_n)(route, "args"_a = ov::list(py::str(self.attr("id"_n))),
                                              "kwargs"_a = py::dict());
}

}  // namespace

py::object restore_to_primary_agg(py::handle self, py::args, py::kwargs) {
    self.attr("agg_failover_datetime"_n) = py::none();
    self.attr("current_aggregator"_n) = self.attr("aggregator"_n);
    self.attr("save"_n)();
    log_info("Restored bond %s to its primary aggregator.", self.attr("id"_n));
    return py::none();
}

py::object restart(py::handle self, py::args, py::kwargs kwargs) {
    py::object user = kwargs.attr("pop"_n)("user", py::none());
    global("bond_restarted").attr("send"_n)("sender"_a = py::type::handle_of(self), "instance"_a = self, "user"_a = user);
    log_info("Restarted bond %s", self.attr("id"_n));
    return py::none();
}

py::object get_negotiated_config_bonder(py::handle self) { return negotiated_config(self, "negotiated_config_bonder"); }

py::object get_negotiated_config_agg(py::handle self) { return negotiated_config(self, "negotiated_config_agg"); }

py::object get_absolute_url(py::handle self) { return page_path(self, "bond-details"); }

py::object get_edit_url(py::handle self) { return page_path(self, "bond-edit"); }

}  // namespace bond
