// BondStatus: what a running bond reports, one row per bond.
#include "bond.hpp"
#include "field_checks.hpp"

namespace bond {

namespace {

// The rates are replaced on the instance before the parent's save reads them, so the row and the
// object in memory agree afterwards. Django's queryset `update()` and `bulk_create()` do not call
// `save`, so rates written that way skip this cleaning.
py::object bond_status_save(py::handle self, py::args args, py::kwargs kwargs) {
    // Rates are cleaned on every save, also when neither changed and also
    // when update_fields leaves them out (the object then holds the clean value).
    py::object clean = module_ref.get().attr("handle_denormal"_n);
    self.attr("upload_rate"_n) = clean(self.attr("upload_rate"_n));
    self.attr("download_rate"_n) = clean(self.attr("download_rate"_n));
    // The lookup starts above `bond_status_cls`, so it reaches the parent's `save` and does not
    // re-enter this function. If that save raises, the error goes to the caller and the instance
    // keeps the cleaned rates.
    ov::super_attr(bond_status_cls, self, "save")(*args, **kwargs);
    return py::none();
}

py::object bond_status_str(py::handle self) {
    // Reads two relations, so printing a status can cost a query for each one not yet loaded.
    return py::str("Bond Status: {}").format(self.attr("bond"_n).attr("bonder"_n));
}

}  // namespace

void define_bond_status(py::module_& m) {
    // Django leaves such fields out of model forms and skips their own validation, so code that
    // sets them must supply storable values.
    auto noedit = "editable"_a = false;
    auto none = "default"_a = py::none();
    // The bridge start times need this: saving a bond whose `bridge_enabled` goes from false to
    // true writes None to both. The two rates are not nullable and start at 0.0.
    auto null = "null"_a = true;
    using ov::Field;
    py::object cls =
        ov::ClassDecl(m, "BondStatus", {ov::models("Model")})
            .field("bridge_service_started_agg", Field("DateTimeField", null, none, noedit))
            .field("bridge_service_started_bonder", Field("DateTimeField", null, none, noedit))
            .field("download_rate", Field("FloatField", "default"_a = 0.0, noedit))
            .field("negotiated_config_agg", Field("TextField", null, "blank"_a = true, noedit))
            .field("negotiated_config_agg_updated", Field("DateTimeField", null, none, noedit))
            .field("negotiated_config_bonder", Field("TextField", null, "blank"_a = true, noedit))
            .field("negotiated_config_bonder_updated", Field("DateTimeField", null, none, noedit))
            .field("rates_updated", Field("DateTimeField", null, none, noedit))
            .field("tunnel_mtu_agg", Field("IntegerField", null, none, noedit))
            .field("tunnel_mtu_agg_updated", Field("DateTimeField", null, none, noedit))
            .field("tunnel_mtu_bonder", Field("IntegerField", null, none, noedit))
            .field("tunnel_mtu_bonder_updated", Field("DateTimeField", null, none, noedit))
            .field("tunnel_service_started_agg", Field("DateTimeField", null, none, noedit))
            .field("tunnel_service_started_bonder", Field("DateTimeField", null, none, noedit))
            .field("upload_rate", Field("FloatField", "default"_a = 0.0, noedit))
            .meta("app_label"_a = "ovcore")
            .method<&bond_status_save>("save", nullptr,
                                       "Clean the upload and download rates of denormal values, then store the row "
                                       "with the arguments.")
            .method<&bond_status_str>("__str__", "(self, /)",
                                      "Return \"Bond Status: {}\" with the text of the bond's bonder.")
            .method<&ov::clean_fields>("clean_fields", nullptr, ov::clean_fields_doc)
            .create();
    // Must happen before the first status is saved, because `bond_status_save` finds its parent
    // through this reference.
    bond_status_cls.set(cls);
}

}  // namespace bond
