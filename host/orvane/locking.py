"""Named locks that hold across processes: PostgreSQL session advisory locks.

They run on the autocommit alias, so they neither join nor depend on the
caller's transaction: an unlock works even while the caller's transaction is
aborted. Advisory locks nest per session, so every lock() needs its unlock().
"""
import hashlib

from django.conf import settings
from django.db import connections


def _key(name):
    digest = hashlib.sha256(str(name).encode("utf-8")).digest()
    return int.from_bytes(digest[:8], "big", signed=True)


def _connection():
    return connections[getattr(settings, "ORVANE_LOCK_DATABASE", "shared")]


def lock(name):
    """Blocks until this process holds the lock called `name`."""
    with _connection().cursor() as cursor:
        cursor.execute("SELECT pg_advisory_lock(%s)", [_key(name)])


def unlock(name):
    """Releases the lock; returns False when this process did not hold it."""
    with _connection().cursor() as cursor:
        cursor.execute("SELECT pg_advisory_unlock(%s)", [_key(name)])
        return bool(cursor.fetchone()[0])
