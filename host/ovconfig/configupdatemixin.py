"""Configuration change tracking.

A tracked model names its configuration values in `config_update_fields`
(every document version) and `config_update_fields_v2` (version 2 only).
A name may be a field, a relation (forward, reverse or many-to-many, named
by its query name) or a plain attribute such as a property; all count alike.

`save_new_configuration` stores the current values as the object's
baseline (one row of `ConfigBaseline`); `get_config_changes_v1/_v2` answer
the values that differ from it, as {key: new value}. Values are compared in
their JSON form, so what is compared is exactly what is stored.
"""
import datetime
import decimal
import ipaddress
import json
import uuid

from django.apps import apps
from django.core.exceptions import EmptyResultSet, FieldDoesNotExist, ObjectDoesNotExist
from django.db import connections, models


def plain_value(value):
    """A JSON-ready form of one configuration value."""
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, (list, tuple)):
        return [plain_value(v) for v in value]
    if isinstance(value, (set, frozenset)):
        return sorted((plain_value(v) for v in value), key=lambda v: json.dumps(v, sort_keys=True))
    if isinstance(value, dict):
        return {str(k): plain_value(v) for k, v in value.items()}
    if isinstance(value, (datetime.datetime, datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, datetime.timedelta):
        return value.total_seconds()
    if isinstance(value, decimal.Decimal):
        return str(value)
    if isinstance(value, models.Model):
        return value.pk
    if isinstance(value, models.QuerySet):
        return [plain_value(v) for v in value]
    if isinstance(value, (ipaddress._BaseAddress, ipaddress._BaseNetwork, uuid.UUID)):
        return str(value)
    return str(value)


def normalised(value):
    """The value as it reads back from the stored JSON."""
    return json.loads(json.dumps(plain_value(value)))


class ConfigMixin:
    """Builds the base part of a model's configuration documents from its
    tracked names."""

    config_update_fields = ()
    config_update_fields_v2 = ()

    def get_config_field_names(self, version):
        names = list(self.config_update_fields)
        if version >= 2:
            names += [n for n in self.config_update_fields_v2 if n not in names]
        return names

    def get_field_plural_name(self, field):
        """The key under which a relation's entries are filed: the related
        model's plural name, so every relation to one model shares it."""
        plural = str(field.related_model._meta.verbose_name_plural)
        return "_".join(plural.lower().split())

    def update_config_dict_get_queryset(self, field):
        """The rows from which the entries of a relation are built."""
        if field.auto_created and not field.concrete:
            accessor = field.get_accessor_name()
        else:
            accessor = field.name
        return getattr(self, accessor).all()

    def _config_entry(self, name, version, expand_related):
        try:
            field = self._meta.get_field(name)
        except FieldDoesNotExist:
            return name, plain_value(getattr(self, name))

        if field.many_to_many or field.one_to_many:
            key = self.get_field_plural_name(field)
            if self.pk is None:
                return key, []
            entries = []
            for row in self.update_config_dict_get_queryset(field):
                builder = getattr(row, "get_config_dict_v%d" % version, None) if expand_related else None
                entries.append(plain_value(builder()) if builder is not None else row.pk)
            return key, entries
        if field.is_relation and field.concrete:
            return field.name, plain_value(getattr(self, field.attname))
        if field.is_relation:
            # the reverse side of a one-to-one
            try:
                return name, plain_value(getattr(self, field.get_accessor_name()).pk)
            except (ObjectDoesNotExist, ValueError):
                return name, None
        return field.name, plain_value(field.value_from_object(self))

    def build_config_dict(self, version, expand_related=True):
        names = self.get_config_field_names(version)
        return _assembled(names, self._entries(names, version, expand_related))

    def _entries(self, names, version, expand_related):
        """{name: (key, value)} of the names, each read once."""
        entries = {} if expand_related else self._relation_ids(names)
        for name in names:
            if name not in entries:
                entries[name] = self._config_entry(name, version, expand_related)
        return entries

    def _relation_ids(self, names):
        """{name: (key, ids)} for the named one-to-many and many-to-many
        relations whose rows come from a query: their ids in their rows'
        order, all read in one statement instead of one query per relation.
        Relations read otherwise are left to `_config_entry`."""
        read, queried = {}, []
        db = None
        for name in names:
            try:
                field = self._meta.get_field(name)
            except FieldDoesNotExist:
                continue
            if not (field.many_to_many or field.one_to_many) or self.pk is None:
                continue
            rows = self.update_config_dict_get_queryset(field)
            if not isinstance(rows, models.QuerySet) or rows._result_cache is not None:
                continue
            ids = rows.values_list("pk", flat=True)
            if (db is not None and ids.db != db) or ids.model._meta.pk.get_db_converters(connections[ids.db]):
                continue
            key = self.get_field_plural_name(field)
            try:
                sql, params = ids.query.get_compiler(ids.db).as_sql()
            except EmptyResultSet:
                read[name] = (key, [])
                continue
            db = ids.db
            queried.append((name, key, sql, params))
        if not queried:
            return read
        with connections[db].cursor() as cursor:
            cursor.execute("SELECT " + ", ".join("ARRAY(%s)" % sql for _, _, sql, _ in queried),
                           [p for _, _, _, params in queried for p in params])
            row = cursor.fetchone()
        for (name, key, _, _), ids in zip(queried, row):
            read[name] = (key, [plain_value(pk) for pk in ids])
        return read

    def get_config_dict_v1(self, expand_related=True):
        return self.build_config_dict(1, expand_related)

    def get_config_dict_v2(self, expand_related=True):
        return self.build_config_dict(2, expand_related)

    def get_tracked_config(self, version):
        """The tracked values in their stored form: relations as lists of
        ids, so a child's own changes are its own to report."""
        return normalised(ConfigMixin.build_config_dict(self, version, expand_related=False))

    def _tracked_configs(self):
        """(version 1, version 2) as `get_tracked_config` gives them, each
        value read once: a name tracked by both versions has one entry, which
        does not depend on the version when relations are not expanded."""
        names_v1 = self.get_config_field_names(1)
        names_v2 = self.get_config_field_names(2)
        entries = self._entries(names_v2 + [n for n in names_v1 if n not in names_v2], 2, False)
        return normalised(_assembled(names_v1, entries)), normalised(_assembled(names_v2, entries))


class ConfigSaveMixin(ConfigMixin, models.Model):
    # The acting user of the current change; callers set it before saving.
    _user = None

    class Meta:
        abstract = True

    def get_user(self, kwargs):
        """The acting user of a call: its `user` keyword, which is taken out
        so the framework never sees it, else the one set on the object."""
        user = kwargs.pop("user", None)
        if user is None:
            user = getattr(self, "_user", None)
        return user

    def save(self, *args, **kwargs):
        user = kwargs.pop("user", None)
        if user is not None:
            self._user = user
        return super().save(*args, **kwargs)

    def delete(self, *args, **kwargs):
        user = self.get_user(kwargs)
        if user is not None:
            self._user = user
        baseline = self._baseline_lookup()
        result = super().delete(*args, **kwargs)
        if baseline is not None:
            _baseline_model().objects.filter(**baseline).delete()
        return result

    def clean(self):
        super().clean()

    # ------------------------------------------------------------ baseline

    def _baseline_lookup(self):
        if self.pk is None:
            return None
        content_type = apps.get_model("contenttypes", "ContentType").objects.get_for_model(self)
        return {"content_type": content_type, "object_id": str(self.pk)}

    def get_stored_configuration(self):
        """(v1, v2) of the stored baseline, or None when there is none."""
        lookup = self._baseline_lookup()
        if lookup is None:
            return None
        row = _baseline_model().objects.filter(**lookup).first()
        return None if row is None else (row.config_v1, row.config_v2)

    def save_new_configuration(self):
        lookup = self._baseline_lookup()
        if lookup is None:
            return
        config_v1, config_v2 = self._tracked_configs()
        rows = _baseline_model().objects
        stored = rows.filter(**lookup).first()
        if stored is None:
            # Created under the unique key: a concurrent first save of the
            # same object ends in an update instead of a duplicate.
            rows.update_or_create(defaults={"config_v1": config_v1, "config_v2": config_v2}, **lookup)
            return
        # An existing row is written as update_or_create writes it, without
        # its row lock and savepoints: concurrent writers of one baseline
        # end with the last one's values either way.
        stored.config_v1, stored.config_v2 = config_v1, config_v2
        stored.save(using=rows.db)

    def _config_changes(self, version):
        stored = self.get_stored_configuration()
        baseline = {} if stored is None else (stored[0] if version == 1 else stored[1])
        current = self.get_tracked_config(version)
        return {key: value for key, value in current.items() if key not in baseline or baseline[key] != value}

    def get_config_changes_v1(self):
        return self._config_changes(1)

    def get_config_changes_v2(self):
        return self._config_changes(2)


def _assembled(names, entries):
    """The document of the names, in their order, from their entries."""
    config = {}
    for name in names:
        key, value = entries[name]
        config[key] = value
    return config


def _baseline_model():
    return apps.get_model("ovconfig", "ConfigBaseline")
