// The mesh plan's receivers, connected right after the class exists: the
// snapshot before the write, the propagation after it.
#include "meshplan.hpp"

namespace meshplan {

void connect_mesh_plan_receivers(py::module_& m) {
    py::handle plan = mesh_plan_cls.get();
    ov::receiver<&meshplan_pre_save>(
        m, "meshplan_pre_save", ov::name("django.db.models.signals", "pre_save"), plan,
        "Pre-save receiver: keep a stored plan's row as _old_instance and snapshot its space's related nodes.");
    ov::receiver<&meshplan_post_save>(
        m, "meshplan_post_save", ov::name("django.db.models.signals", "post_save"), plan,
        "Post-save receiver: hand the plan's changes to the private WAN routers, aggregators and bonds' nodes "
        "concerned, then store its configuration.");
}

}  // namespace meshplan
