#include "orm/caller_objects.hpp"

#include "fast_paths.hpp"

#include <unordered_map>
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

PyObject* fields_cache(PyObject* obj) {
    PyObject* state = attribute_or_null(obj, "_state");
    if (!state) return nullptr;
    PyObject* cache = nullptr;
    try {
        cache = attribute_or_null(state, "fields_cache");
    } catch (...) {
        Py_DECREF(state);
        throw;
    }
    Py_DECREF(state);
    if (cache && !PyDict_Check(cache)) Py_CLEAR(cache);
    return cache;
}

namespace {

// The names read on every object of a walk, made once: an interned name is
// found in an instance's attributes by identity.
PyObject* prefetched_name() {
    static PyObject* name = PyUnicode_InternFromString("_prefetched_objects_cache");
    return name;
}

PyObject* result_cache_name() {
    static PyObject* name = PyUnicode_InternFromString("_result_cache");
    return name;
}

// An attribute of `obj` as the object's class finds it, without its
// __getattr__ (null when there is none; any error but a missing attribute
// passes on). Never through the instance's namespace: asking for that
// would give each object a dict of its own in place of the interpreter's
// compact attribute storage, which the framework's own reads leave alone.
py::object stored(py::handle obj, PyObject* name) {
    if (!name) throw py::error_already_set();
    PyObject* value = PyObject_GenericGetAttr(obj.ptr(), name);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace

py::object prefetched_cache(py::handle obj) {
    py::object cache = stored(obj, prefetched_name());
    return cache && PyDict_Check(cache.ptr()) ? cache : py::object();
}

py::object prefetched_cache_made(py::handle obj) {
    py::object cache = stored(obj, prefetched_name());
    if (cache) return cache;
    cache = py::dict();
    if (PyObject_GenericSetAttr(obj.ptr(), prefetched_name(), cache.ptr()) != 0) throw py::error_already_set();
    return cache;
}

// The rows of a set as loaded on `obj`: the list or evaluated query set
// its prefetched entry holds, or null when there is none.
py::object prefetched_rows(py::handle obj, py::handle name) {
    py::object cache = prefetched_cache(obj);
    if (!cache) return {};
    PyObject* entry = PyDict_GetItemWithError(cache.ptr(), name.ptr());
    if (!entry) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return {};
    }
    if (PyList_Check(entry)) return py::reinterpret_borrow<py::object>(entry);
    py::object rows = stored(entry, result_cache_name());
    return rows && PyList_Check(rows.ptr()) ? rows : py::object();
}

py::object related_rows(py::handle obj, const char* name) {
    py::str key(name);
    if (fast_paths()) {
        if (py::object rows = prefetched_rows(obj, key)) return rows;
    }
    return obj.attr(key).attr("all")();
}

namespace {

// The keys of a dict, as a new set.
py::object keys_of(PyObject* dict) {
    PyObject* keys = PySet_New(nullptr);
    if (!keys) throw py::error_already_set();
    py::object out = py::reinterpret_steal<py::object>(keys);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (PySet_Add(keys, key) != 0) throw py::error_already_set();
    }
    return out;
}

// Drops from `dict` the entries under keys that `before` did not hold, each
// only while it still holds what it held when the walk over the dict began.
void drop_added(PyObject* dict, PyObject* before) {
    py::list added;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        const int had = before ? PySet_Contains(before, key) : 0;
        if (had < 0) {
            PyErr_Clear();
            continue;
        }
        if (!had) added.append(py::make_tuple(py::reinterpret_borrow<py::object>(key),
                                              py::reinterpret_borrow<py::object>(value)));
    }
    for (py::handle item : added) {
        PyObject* k = PyTuple_GET_ITEM(item.ptr(), 0);
        PyObject* now = PyDict_GetItemWithError(dict, k);
        if (!now) {
            PyErr_Clear();
            continue;
        }
        if (now == PyTuple_GET_ITEM(item.ptr(), 1) && PyDict_DelItem(dict, k) != 0) PyErr_Clear();
    }
}

}  // namespace

namespace {

// The objects some build has walked and not yet put back, each with the
// keys its caches held when the first of the builds under way on it began
// and the number of those builds. Kept for the process like the kept
// statements (reused_sql.cpp), never destroyed; every entry goes when the
// last build on its object ends.
struct Walked {
    size_t builds = 0;
    py::object fields_before;
    py::object prefetched_before;  // None: the object had no prefetched sets
};

std::unordered_map<PyObject*, Walked>& walked() {
    static auto* objects = new std::unordered_map<PyObject*, Walked>();
    return *objects;
}

}  // namespace

CallerObjects::CallerObjects(py::handle roots, py::handle beyond) {
    std::unordered_set<PyObject*> seen;
    if (!beyond.is_none()) seen.insert(beyond.ptr());
    std::vector<py::object> pending;
    for (py::handle root : roots) pending.push_back(py::reinterpret_borrow<py::object>(root));
    try {
        walk(pending, seen);
    } catch (...) {
        release();
        throw;
    }
}

void CallerObjects::walk(std::vector<py::object>& pending, std::unordered_set<PyObject*>& seen) {
    while (!pending.empty()) {
        py::object obj = std::move(pending.back());
        pending.pop_back();
        if (obj.is_none() || !seen.insert(obj.ptr()).second) continue;
        PyObject* fields = fields_cache(obj.ptr());
        if (!fields) continue;  // not a model instance
        py::dict own_fields = py::reinterpret_steal<py::dict>(fields);
        py::object prefetched = prefetched_cache(obj);
        Walked& state = walked()[obj.ptr()];
        entries_.push_back(obj);
        if (state.builds++ == 0) {
            state.fields_before = keys_of(fields);
            state.prefetched_before = prefetched ? keys_of(prefetched.ptr()) : py::none();
        }
        for (auto item : own_fields) pending.push_back(py::reinterpret_borrow<py::object>(item.second));
        if (prefetched) {
            for (auto item : py::reinterpret_borrow<py::dict>(prefetched)) {
                py::object rows = ov::getattr_or(item.second, "_result_cache", py::none());
                if (rows.is_none()) continue;
                for (py::handle row : rows) pending.push_back(py::reinterpret_borrow<py::object>(row));
            }
        }
    }
}

CallerObjects::~CallerObjects() { release(); }

void CallerObjects::release() {
    // Runs while an error may be propagating; keeps it. Only what builds
    // added goes, and only once no build on the object is under way: an
    // entry that was there before is the caller's and stays as it is, and
    // one that another thread's build loaded on a shared object stays while
    // that build may read it.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    for (py::object& obj : entries_) {
        auto found = walked().find(obj.ptr());
        if (found == walked().end()) continue;
        if (--found->second.builds > 0) continue;
        Walked state = std::move(found->second);
        walked().erase(found);
        if (!state.fields_before) continue;  // the walk failed before it took the keys
        try {
            PyObject* fields = fields_cache(obj.ptr());
            if (fields) {
                drop_added(fields, state.fields_before.ptr());
                Py_DECREF(fields);
            }
            py::object prefetched = prefetched_cache(obj);
            if (!prefetched) continue;
            drop_added(prefetched.ptr(), state.prefetched_before.is_none() ? nullptr : state.prefetched_before.ptr());
            // A cache the build gave the object and left empty goes too.
            if (state.prefetched_before.is_none() && PyDict_GET_SIZE(prefetched.ptr()) == 0 &&
                PyObject_GenericSetAttr(obj.ptr(), prefetched_name(), nullptr) != 0)
                PyErr_Clear();
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
    }
    entries_.clear();
    PyErr_Restore(type, value, trace);
}

}  // namespace ov
