"""The cache shared by every process of the server.

Entries are written outside the caller's transaction (see the settings), so
another process sees them at once and a rollback of the writer keeps them.
Entries never expire.
"""
from django.conf import settings
from django.core import checks
from django.core.cache import caches
from django.core.cache.backends.db import BaseDatabaseCache
from django.db import DatabaseError, connections


def _cache():
    return caches[getattr(settings, "ORVANE_SHARED_CACHE", "default")]


def get_cache(key):
    """The list stored under `key`, or an empty list."""
    value = _cache().get(key)
    return [] if value is None else value


def update_cache(key, value):
    _cache().set(key, value, timeout=None)


def cache_exists(key):
    return key in _cache()


def cache_clear():
    """Empties the whole shared cache."""
    _cache().clear()


@checks.register(checks.Tags.caches, checks.Tags.database)
def check_shared_cache_table(app_configs=None, databases=None, **kwargs):
    """A database that holds the models' tables but not the shared cache's
    table (`migrate` run, `createcachetable` not): every bond save would
    fail there. Asked only of the databases a check is run on
    (`--database`), as the framework's checks that read a database are."""
    if not isinstance(_cache(), BaseDatabaseCache):
        return []
    from django.apps import apps

    table = settings.CACHES[getattr(settings, "ORVANE_SHARED_CACHE", "default")]["LOCATION"]
    bonds = apps.get_model("ovcore", "Bond")._meta.db_table
    errors = []
    for alias in databases or ():
        try:
            with connections[alias].cursor() as cursor:
                tables = set(connections[alias].introspection.table_names(cursor))
        except DatabaseError:
            continue  # an unreachable database is reported by what needs it
        if bonds in tables and table not in tables:
            errors.append(checks.Error(
                'The shared cache\'s table "%s" does not exist in database "%s": run "manage.py createcachetable".'
                % (table, alias), id="orvane.E001"))
    return errors
