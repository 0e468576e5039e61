/*
 * Records the relation caches of the model instances reachable from a set of roots and puts them
 * back on destruction, so that relations loaded in between do not stay on the caller's objects.
 * The constructor walks cached related objects and evaluated prefetched sets, copying each cache
 * as it goes; the destructor refills the dicts from those copies. The same cache readers also let
 * related_rows use rows already loaded instead of asking for them again.
 */
#include "caller_objects.hpp"

#include <unordered_set>

namespace ov {

namespace {

// A missing attribute means no model instance; any other error is the
// object's own and passes on.
PyObject* attribute_or_null(PyObject* obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj, name);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return value;
}

}  // namespace

// Returns a new reference the caller must release, or null when `_state` or its cache is missing
// or the cache is not a dict.
PyObject* fields_cache(PyObject* obj) {
    PyObject* state = attribute_or_null(obj, "_state");
    if (!state) return nullptr;
    PyObject* cache = nullptr;
    try {
        cache = attribute_or_null(state, "fields_cache");
    } catch (...) {
        // `state` is a raw reference, so it has to be released by hand before the error passes on.
        Py_DECREF(state);
        throw;
    }
    Py_DECREF(state);
    if (cache && !PyDict_Check(cache)) Py_CLEAR(cache);
    return cache;
}

// Returns a borrowed reference, good only while the object keeps its cache. Reading the instance
// dict directly runs no descriptor or __getattr__ of the object.
PyObject* prefetched_cache(PyObject* obj) {
    PyObject** dict_ptr = _PyObject_GetDictPtr(obj);
    if (!dict_ptr || !*dict_ptr) return nullptr;
    PyObject* cache = PyDict_GetItemString(*dict_ptr, "_prefetched_objects_cache");
    return cache && PyDict_Check(cache) ? cache : nullptr;
}

// The rows of a set as loaded on `obj`: the list or evaluated query set
// its prefetched entry holds, or null when there is none.
PyObject* prefetched_rows(py::handle obj, py::handle name) {
    PyObject* cache = prefetched_cache(obj.ptr());
    if (!cache) return nullptr;
    PyObject* entry = PyDict_GetItemWithError(cache, name.ptr());
    if (!entry) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    if (PyList_Check(entry)) return entry;
    PyObject** dict_ptr = _PyObject_GetDictPtr(entry);
    if (!dict_ptr || !*dict_ptr) return nullptr;
    // A query set not yet evaluated holds None here, fails the list check and counts as not
    // loaded.
    PyObject* rows = PyDict_GetItemString(*dict_ptr, "_result_cache");
    return rows && PyList_Check(rows) ? rows : nullptr;
}

// When the set is loaded, the caller gets the cached list itself, not a copy, so changing it would
// change the cache. Otherwise it gets the result of the relation's all().
py::object related_rows(py::handle obj, const char* name) {
    py::str key(name);
    if (PyObject* rows = prefetched_rows(obj, key)) return py::reinterpret_borrow<py::object>(rows);
    return obj.attr(key).attr("all")();
}

CallerObjects::CallerObjects(py::handle roots, py::handle beyond) {
    std::unordered_set<PyObject*> seen;
    // Marked as seen before the walk starts, so `beyond` is neither recorded nor walked through;
    // what is reachable only through it stays out.
    if (!beyond.is_none()) seen.insert(beyond.ptr());
    std::vector<py::object> pending;
    for (py::handle root : roots) pending.push_back(py::reinterpret_borrow<py::object>(root));
    while (!pending.empty()) {
        py::object obj = std::move(pending.back());
        pending.pop_back();
        // Related objects often point back at each other (a row caches its parent, whose
        // prefetched set holds the row); the identity check ends such cycles.
        if (obj.is_none() || !seen.insert(obj.ptr()).second) continue;
        PyObject* fields = fields_cache(obj.ptr());
        if (!fields) continue;  // not a model instance
        // `fields` is the live dict, and the entry takes over the reference from fields_cache().
        // The copy made next is shallow: it keeps which objects were cached, while their own
        // caches get entries of their own.
        Entry entry{obj, py::reinterpret_steal<py::dict>(fields), py::none(), py::none()};
        entry.fields_before = py::reinterpret_steal<py::object>(PyDict_Copy(fields));
        if (!entry.fields_before) throw py::error_already_set();
        for (auto item : entry.fields) pending.push_back(py::reinterpret_borrow<py::object>(item.second));
        if (PyObject* prefetched = prefetched_cache(obj.ptr())) {
            entry.prefetched_before = py::reinterpret_steal<py::object>(PyDict_Copy(prefetched));
            if (!entry.prefetched_before) throw py::error_already_set();
            for (auto item : py::reinterpret_borrow<py::dict>(prefetched)) {
                py::object rows = ov::getattr_or(item.second, "_result_cache", py::none());
                // Skipped because iterating over an unevaluated query set would run its query.
                if (rows.is_none()) continue;
                for (py::handle row : rows) pending.push_back(py::reinterpret_borrow<py::object>(row));
            }
        }
        entries_.push_back(std::move(entry));
    }
}

CallerObjects::~CallerObjects() {
    // Runs while an error may be propagating; keeps it.
    PyObject *type, *value, *trace;
    // The pending error is set aside because the calls below may set and clear errors of their
    // own. Failures are cleared, not thrown, as this is a destructor.
    PyErr_Fetch(&type, &value, &trace);
    for (Entry& entry : entries_) {
        // Emptied and refilled in place, so whatever holds this dict, the object's `_state`
        // included, sees the old contents again.
        PyDict_Clear(entry.fields.ptr());
        if (PyDict_Update(entry.fields.ptr(), entry.fields_before.ptr()) != 0) PyErr_Clear();
        PyObject** dict_ptr = _PyObject_GetDictPtr(entry.obj.ptr());
        if (!dict_ptr || !*dict_ptr) continue;
        if (entry.prefetched_before.is_none()) {
            // The build gave the object its first prefetched set.
            if (PyDict_DelItemString(*dict_ptr, "_prefetched_objects_cache") != 0) PyErr_Clear();
        } else if (PyObject* prefetched = prefetched_cache(entry.obj.ptr())) {
            PyDict_Clear(prefetched);
            if (PyDict_Update(prefetched, entry.prefetched_before.ptr()) != 0) PyErr_Clear();
        } else if (PyDict_SetItemString(*dict_ptr, "_prefetched_objects_cache", entry.prefetched_before.ptr()) != 0) {
            PyErr_Clear();
        }
    }
    PyErr_Restore(type, value, trace);
}

}  // namespace ov
