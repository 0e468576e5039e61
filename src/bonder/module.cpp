// The bonder model module. Its declarations arrive with the schema.
#include "ov.hpp"

PYBIND11_MODULE(bonder, m) { (void)m; }
