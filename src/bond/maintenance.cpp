// Small operations the rest of the server asks of a bond: moving it back to
// its primary aggregator, restarting it, the negotiated configurations its
// nodes reported and the paths of its pages.
#include "bond.hpp"

namespace bond {

namespace {

// The text is formatted here, so the log record carries the final line.
void log_info(const char* text, py::handle value) {
    global("logger").attr("info")(py::str(text).attr("__mod__")(py::make_tuple(value)));
}

// The decoded JSON a node reported, or None when it reported nothing.
py::object negotiated_config(py::handle self, const char* field) {
    py::object text = self.attr(field);
    if (!truthy(text)) return py::none();
    return global("json").attr("loads")(text);
}

py::object page_path(py::handle self, const char* route) {
    // Looked up at each call, as `django.urls.reverse` would be by a caller.
    return ov::import("django.urls").attr("reverse")(route, "args"_a = ov::list(py::str(self.attr("id"))),
                                              "kwargs"_a = py::dict());
}

}  // namespace

py::object restore_to_primary_agg(py::handle self, py::args, py::kwargs) {
    self.attr("agg_failover_datetime") = py::none();
    self.attr("current_aggregator") = self.attr("aggregator");
    self.attr("save")();
    log_info("Restored bond %s to its primary aggregator.", self.attr("id"));
    return py::none();
}

py::object restart(py::handle self, py::args, py::kwargs kwargs) {
    py::object user = kwargs.attr("pop")("user", py::none());
    global("bond_restarted").attr("send")("sender"_a = py::type::handle_of(self), "instance"_a = self, "user"_a = user);
    log_info("Restarted bond %s", self.attr("id"));
    return py::none();
}

py::object get_negotiated_config_bonder(py::handle self) { return negotiated_config(self, "negotiated_config_bonder"); }

py::object get_negotiated_config_agg(py::handle self) { return negotiated_config(self, "negotiated_config_agg"); }

py::object get_absolute_url(py::handle self) { return page_path(self, "bond-details"); }

py::object get_edit_url(py::handle self) { return page_path(self, "bond-edit"); }

}  // namespace bond
