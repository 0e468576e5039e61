// The helper layer shared by the four model modules.
//
// Everything a model module repeats lives here: looking up Python names once,
// turning C++ functions into Python callables that the framework can bind,
// serialise and introspect, declaring model classes through Django's metaclass,
// raising validation errors, and guards for locks and transactions.
//
// Rules the layer keeps so the modules do not have to think about them:
//  * no py::object lives in a static (their destructors would run after the
//    interpreter is gone); cached names are leaked handles;
//  * every C++ exception is turned into a Python exception at the boundary,
//    a pending Python error is never swallowed;
//  * functions get a real `__module__`/`__qualname__` and a text signature,
//    so migrations can import callable defaults and `inspect.signature` works
//    on receivers; the docstring a declaration gives follows the signature,
//    so help() shows both.
//
// The parts, each of one concern, are in ov/; this header brings them all.
#pragma once

#include "ov/names.hpp"
#include "ov/calling.hpp"
#include "ov/functions.hpp"
#include "ov/receivers.hpp"
#include "ov/models.hpp"
#include "ov/errors.hpp"
#include "ov/guards.hpp"
#include "ov/values.hpp"
#include "ov/queries.hpp"


// "name"_n everywhere, as pybind11's "name"_a.
using namespace ov::literals;

#include "binder.hpp"
