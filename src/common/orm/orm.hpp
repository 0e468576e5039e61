// Every name of the framework's internals the modules touch, behind the
// functions of this directory: the imitation of the framework's iteration
// and prefetch (reused_sql.hpp), the caller's loaded relations
// (caller_objects.hpp), what differs between releases (compat.hpp) and the
// accessors below. Code outside this directory uses the framework's public
// API (_meta, _state.adding and _state.db, _default_manager and
// _base_manager are documented) and these functions, never a private name.
//
// Each name below was read in the sources of Django 3.2.25 (Debian 12),
// 4.2.28 (Debian 13) and 5.2.18 (Debian unstable), the same on all three
// unless said otherwise.
//
// Model instances (django/db/models/base.py, ModelState):
//   * _state.fields_cache: ModelState's dict of the related objects loaded
//     through forward relations and one-to-one parts, keyed by the field's
//     cache name (made on first read by ModelStateFieldsCacheDescriptor,
//     copied by Model.__getstate__). fields_cache(), state_fields_cache().
//   * _prefetched_objects_cache: the dict in an instance's namespace of the
//     sets prefetch_related_objects() loaded, by the relation's prefetch
//     cache name (django/db/models/query.py, prefetch_one_level; read by
//     the related managers in fields/related_descriptors.py).
//     prefetched_cache(), prefetched_cache_made(), prefetched_objects_cache().
// Fields and descriptors (django/db/models/fields/mixins.py,
// fields/related_descriptors.py):
//   * FieldCacheMixin.is_cached(), get_cached_value(), set_cached_value():
//     a relation's entry in _state.fields_cache. is_cached(),
//     get_cached_value(), set_cached_value().
//   * FieldCacheMixin.get_cache_name() / cache_name: the entry's key
//     (compat.hpp, cache_name()).
//   * ForwardManyToOneDescriptor.field, ReverseOneToOneDescriptor.related,
//     ReverseManyToOneDescriptor (.rel, .field) and ManyToManyDescriptor: the
//     classes of fields/related_descriptors.py, which is no documented
//     module. related_descriptors(), descriptor_field(),
//     descriptor_related(), descriptor_rel().
// Query sets (django/db/models/query.py):
//   * QuerySet._result_cache: the fetched rows, None until evaluated.
//     result_cache(), result_cache_or_none().
//   * QuerySet._prefetch_related_lookups: the lookups prefetch_related()
//     collected. prefetch_related_lookups().
//   * QuerySet._prefetch_related_objects(): the hook _fetch_all() calls
//     after fetching to run the lookups; a subclass overrides it
//     (prefetch_hook, framework_prefetch()).
//   * QuerySet._prefetch_done: set by that hook once the lookups ran.
//     mark_prefetch_done().
//   * QuerySet._iterable_class, _known_related_objects, _fields, _hints,
//     _deferred_filter (the related manager's filter, applied when `query`
//     is first read) and _query (the namespace key behind the `query`
//     property): read by reused_sql.cpp to tell plain model rows and to copy
//     a related manager's query set.
//   * ModelIterable, get_related_populators() and RelatedPopulator.populate():
//     the framework's iteration over compiled rows, which reused_sql.cpp
//     repeats for kept statements.
//   * Prefetch.prefetch_through and Prefetch.queryset: the lookup's path and
//     the query set given for it. prefetch_through(), prefetch_queryset().
// Managers (django/db/models/manager.py):
//   * Manager._queryset_class: the query set class BaseManager's
//     get_queryset() makes (what from_queryset() sets). set_queryset_class().
// Queries and compilers (django/db/models/sql/query.py, sql/compiler.py),
// read by reused_sql.cpp only:
//   * Query.get_compiler(), chain(), where (its children), select,
//     default_cols, deferred_loading, annotations, extra, extra_tables,
//     values_select, group_by, select_for_update, combinator,
//     _filtered_relations (read with a default all the same), low_mark,
//     high_mark, default_ordering, order_by, distinct, select_related.
//   * SQLCompiler.as_sql(), select, klass_info, col_count,
//     annotation_col_map, has_extra_select, get_converters().
//   * Query.exists() (compat.hpp, exists_query()).
// Classes (compat.hpp):
//   * django.db.models.utils.AltersData (4.2 and 5.2; absent in 3.2), whose
//     `alters_data` mark compiled overrides are given (keep_alters_data()).
// Outside the framework, reused_sql.cpp knows model_utils' InheritanceIterable
// (the iterable of its InheritanceQuerySet) and that query set's
// `subclasses`.
#pragma once

#include "ov.hpp"
#include "orm/caller_objects.hpp"
#include "orm/compat.hpp"
#include "orm/reused_sql.hpp"

namespace ov::orm {

// An instance's dict of the related objects loaded through its forward
// relations, from its ModelState `state` (the attribute as it is).
py::object state_fields_cache(py::handle state);

// getattr(obj, "_prefetched_objects_cache", None).
py::object prefetched_objects_cache(py::handle obj);
// The same as a new reference, or null with the error set (for code that
// runs while an error may be propagating).
PyObject* prefetched_objects_cache_ref(PyObject* obj);
// Whether `key` of an instance's namespace is the framework's own state of
// it (its ModelState or its prefetched sets), not a value of the model.
bool instance_state_key(const std::string& key);

// A query set's fetched rows: the attribute as it is, or (the _or_none form)
// None for an object that has none.
py::object result_cache(py::handle queryset);
py::object result_cache_or_none(py::handle obj);
py::object prefetch_related_lookups(py::handle queryset);
void mark_prefetch_done(py::handle queryset);

// The name of the query set hook that runs the prefetch lookups after a
// fetch, for a subclass's override of it, and the framework's own hook as
// the class after `cls` in the query set's order defines it.
inline constexpr const char* prefetch_hook = "_prefetch_related_objects";
py::object framework_prefetch(const Ref& cls, py::handle queryset);

// Puts the query set class of a manager class into its namespace `ns`.
void set_queryset_class(py::dict ns, py::handle queryset_cls);

// A forward relation's entry in an instance's loaded related objects.
bool is_cached(py::handle field, py::handle obj);
py::object get_cached_value(py::handle field, py::handle obj);
void set_cached_value(py::handle field, py::handle obj, py::handle value);

// The framework's module of related descriptors, and the field (forward
// many-to-one or one-to-one) or the relation (reverse one-to-one) that a
// descriptor stands for.
py::handle related_descriptors();
py::object descriptor_field(py::handle descriptor);
py::object descriptor_related(py::handle descriptor);
// The relation (a ManyToOneRel) a reverse many-to-one descriptor stands for.
py::object descriptor_rel(py::handle descriptor);

// A Prefetch object's path and its query set (None when none was given).
py::object prefetch_through(py::handle lookup);
py::object prefetch_queryset(py::handle lookup);

}  // namespace ov::orm
