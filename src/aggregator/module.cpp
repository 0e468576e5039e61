// The aggregator model module. Its declarations arrive with the schema.
#include "ov.hpp"

PYBIND11_MODULE(aggregator, m) { (void)m; }
