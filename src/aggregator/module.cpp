// The aggregator model module: its load sequence.
#include "aggregator.hpp"

namespace aggregator {
ov::Ref module_ref;
ov::Ref manager_cls;
ov::Ref status_cls;
ov::Ref aggregator_cls;
ov::Ref own_managed_mesh_spaces;
ov::Ref own_active_spaces;
ov::Ref legacy_cls;
}  // namespace aggregator

PYBIND11_MODULE(aggregator, m) {
    m.doc() =
        "Aggregators, their status rows and legacy view: validation and saving, failover and recovery, derived "
        "status, change handlers, BIRD text, managed-mesh records and configuration documents.";
    aggregator::module_ref.set(m);
    aggregator::bind_imports(m);
    m.attr("logger"_n) = ov::module_logger(m);
    aggregator::define_constants(m);
    aggregator::define_defaults(m);
    aggregator::define_wireguard_functions(m);
    // The manager and the status row come first: the record's class body
    // refers to both.
    aggregator::define_manager(m);
    aggregator::bird::define_bird_types(m);
    aggregator::bird::define_mesh_types(m);
    aggregator::define_mesh_vxlan_types(m);
    aggregator::define_status(m);
    aggregator::define_aggregator(m);
    aggregator::connect_receivers(m);
    aggregator::define_legacy(m);
}
