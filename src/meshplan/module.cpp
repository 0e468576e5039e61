// The meshplan model module. Its declarations arrive with the schema.
#include "ov.hpp"

PYBIND11_MODULE(meshplan, m) { (void)m; }
