// Bond lookups, identity and page URLs of an aggregator.
#include "aggregator.hpp"

#include <string>

namespace aggregator {

namespace {

// The one argument of a method that takes `name`, by position or keyword.
py::object one_argument(const char* method, const char* name, const py::args& args, const py::kwargs& kwargs) {
    bool by_position = args.size() == 1 && kwargs.empty();
    bool by_keyword = args.empty() && kwargs.size() == 1 && kwargs.contains(name);
    if (by_position) return args[0];
    if (by_keyword) return kwargs[name];
    std::string msg = std::string(method) + "() takes exactly one argument '" + name + "'";
    throw py::type_error(msg);
}

py::object bond_model() { return global("apps").attr("get_model"_n)("ovcore", "Bond"); }

py::object this_aggregators_bonds(py::handle self) {
    py::object Q = global("Q");
    return Q("aggregator"_a = self).attr("__or__"_n)(Q("secondary_aggregator"_a = self));
}

// The route and its arguments of a page; the URL is reversed from them.
py::object details_route(py::handle self) {
    return py::make_tuple("aggregator-details", ov::list(py::str(self.attr("id"_n))));
}

py::object edit_route(py::handle self) { return py::make_tuple("aggregator-edit", ov::list(py::str(self.attr("id"_n)))); }

}  // namespace

py::object get_bond(py::handle self, py::args args, py::kwargs kwargs) {
    py::object bond_id = one_argument("get_bond", "bond_id", args, kwargs);
    return bond_model().attr("objects"_n).attr("get"_n)(this_aggregators_bonds(self), "id"_a = bond_id);
}

py::object primary_and_secondary_bonds(py::handle self) {
    return self.attr("bond_set"_n).attr("all"_n)().attr("__or__"_n)(self.attr("secondary_bonds"_n).attr("all"_n)());
}

py::object get_type_str(py::handle) { return py::str("aggregator"); }

py::object hostname(py::handle self) {
    py::str text = py::str("{}-{}").format(py::str(self.attr("space"_n).attr("key"_n)), py::str(self.attr("name"_n)));
    return self.attr("generate_hostname"_n)(text);
}

py::object allowed_cert_types(py::handle) { return ov::list("client", "server"); }

template <ov::Unary Route>
py::object reversed_url(py::handle self) {
    py::tuple route = Route(self);
    return ov::name("django.urls", "reverse")(route[0], "args"_a = route[1]);
}

py::object get_absolute_url(py::handle self) { return reversed_url<&details_route>(self); }

py::object get_edit_url(py::handle self) { return reversed_url<&edit_route>(self); }

py::object get_field_plural_name(py::handle self, py::args args, py::kwargs kwargs) {
    py::object field = one_argument("get_field_plural_name", "field", args, kwargs);
    // Change tracking files every bond relation of an aggregator under one
    // name; the bonds running here now need their own.
    if (py::object(field.attr("name"_n)).equal(py::str("current_bonds"))) return py::str("current_bonds");
    return ov::super_attr(aggregator_cls, self, "get_field_plural_name")(field);
}

}  // namespace aggregator
