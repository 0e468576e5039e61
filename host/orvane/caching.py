"""The cache shared by every process of the server.

Entries are written outside the caller's transaction (see the settings), so
another process sees them at once and a rollback of the writer keeps them.
Entries never expire.
"""
from django.conf import settings
from django.core.cache import caches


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
