// The bonder model module: its load sequence. The bond module takes Bonder
// from here while it loads, so nothing of the bond module is imported here.
#include "bonder.hpp"

namespace bonder {
ov::Ref module_ref;
ov::Ref bonder_cls;
ov::Ref bonder_status_cls;
}  // namespace bonder

PYBIND11_MODULE(bonder, m) {
    m.doc() =
        "Bonders, their status rows and legacy view: validation, configuration documents, BIRD text, change "
        "handlers and the receivers of bonder saves.";
    bonder::module_ref.set(m);
    bonder::bind_imports(m);
    bonder::define_defaults(m);
    bonder::define_bonder_status(m);
    bonder::define_bonder(m);
    bonder::connect_receivers(m);
    bonder::define_legacy_bonder(m);
}
