// What differs between the Django releases the modules run on, answered in
// one place: the rest of the code asks these functions, never the version.
//
// Each name below was read in the sources of Django 3.2.25 (Debian 12),
// 4.2.28 (Debian 13) and 5.2.18 (Debian unstable).
//
// Private names:
//   * django.db.models.sql.Query.exists(): exists(using, limit=True) in 3.2,
//     exists(limit=True) in 4.2 and 5.2.
//   * the relation cache key of a field or relation (FieldCacheMixin):
//     get_cache_name() in 3.2 and 4.2; in 5.2 the `cache_name` property,
//     while get_cache_name() of the relation fields raises
//     NotImplementedError (deprecated since 5.1).
//   * django.db.models.utils.AltersData (4.2, 5.2; absent in 3.2): its
//     __init_subclass__ copies the public `alters_data` mark of a base's
//     member onto each override in a new class's namespace, and fails on a
//     compiled member, which holds no attributes. Not imported: the mark
//     is read from the bases, as AltersData reads it.
// Public names whose form differs:
//   * django.core.validators.ip_address_validators(protocol, unpack_ipv4):
//     (validators, message) in 3.2 and 4.2 ("Enter a valid IPv4 address.");
//     the validators alone in 5.2, where GenericIPAddressField's "invalid"
//     message is "Enter a valid %(protocol)s address." with the words
//     "IPv4", "IPv6" or "IPv4 or IPv6" as the `protocol` parameter. The
//     field's own error_messages are no guide in 3.2 and 4.2: each field
//     made writes its protocol's message into the class's shared defaults.
//   * django.VERSION.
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

// The "invalid" message of `field` as its own validation words it (none
// when it has none), with what the message names besides the value put
// into `params`.
py::object invalid_message(py::handle field, py::dict params);

// The key under which an instance's relation cache holds `field`'s object.
py::object cache_name(py::handle field);

}  // namespace ov::compat
