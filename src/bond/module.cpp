// The bond model module: its load sequence.
#include "bond.hpp"

namespace bond {
// Holds the references shared by the bond sources and fills the module when Python imports it. The
// module reference and the imports are set up before any definition runs, and the receivers are
// connected last, after the bond class is defined.
ov::Ref module_ref;
ov::Ref bond_status_cls;
ov::Ref bond_cls;
ov::Ref privatewan_manager_cls;
}  // namespace bond

PYBIND11_MODULE(bond, m) {
    m.doc() =
        "Bonds and their status rows: fields and defaults, tunnel subnet allocation, validation, saving and "
        "deletion, configuration documents, speed tests and tuning, and the receivers of bond saves.";
    bond::module_ref.set(m);
    bond::bind_imports(m);
    m.attr("logger"_n) = ov::module_logger(m);
    bond::define_constants(m);
    bond::define_defaults(m);
    bond::define_priority_strings(m);
    bond::define_privatewan_manager(m);
    bond::define_bond_status(m);
    bond::define_routed_networks(m);
    bond::define_allocation_check_helpers(m);
    bond::define_bond(m);
    bond::connect_receivers(m);
}
