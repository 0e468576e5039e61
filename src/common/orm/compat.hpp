// What differs between the Django releases the modules run on (3.2, 4.2 and
// 5.2), answered in one place: the rest of the code asks these functions
// and never the version.
//
// Private Django names the modules use, each read against 3.2, 4.2 and 5.2
// (public API where a release has one):
//   * Model and QuerySet members marked `alters_data` (save, delete, ...):
//     the attribute is public (templates read it); from 4.1 the bases'
//     `__init_subclass__` (django.db.models.utils.AltersData) writes it onto
//     every override in a class's namespace, which a compiled member cannot
//     carry. Read from the bases, never from AltersData itself.
//   * Query.exists(): takes the database alias in 3.2 (`using`), not from 4.2.
//   * the relation cache's key of a field: get_cache_name() in 3.2 and 4.2,
//     the `cache_name` property from 5.1 (get_cache_name() of the relation
//     fields raises NotImplementedError in 5.2).
//   * GenericIPAddressField's "invalid" message: names its protocol in the
//     text in 3.2 and 4.2 ("Enter a valid IPv4 address."), through a
//     `protocol` parameter in 5.2 ("Enter a valid %(protocol)s address.",
//     with the words its validators give: "IPv4", "IPv6", "IPv4 or IPv6").
#pragma once

#include "ov.hpp"

namespace ov::compat {

// From 4.1, a compiled override of a member that the first base defining
// it marks `alters_data` becomes a thin function carrying the same mark, as
// a Python override gets it (3.2 marks no override); any other member is
// returned as it is. `owner` is the class's name, for the qualified name.
py::object marked_override(py::handle bases, py::handle name, py::object member, const std::string& owner);

// marked_override for every member of a class's namespace, before the
// metaclass is called.
void keep_alters_data(py::handle bases, py::dict ns, const std::string& owner);

// True when the running Django is `major`.`minor` or later.
bool django_at_least(int major, int minor);

// The query of whether `query` has rows, for the database `alias`.
py::object exists_query(py::handle query, py::handle alias);

// Adds to `params` of a field's "invalid" `message` what that message names
// besides the value, as the field's own validators give it.
void invalid_params(py::handle field, py::handle message, py::dict params);

// The key under which an instance's relation cache holds `field`'s object.
py::object cache_name(py::handle field);

}  // namespace ov::compat
