"""The shared cache and named locks hold across processes and outside the
caller's transaction."""
import subprocess

import pytest
from django.db import transaction

from orvane.caching import cache_clear, cache_exists, get_cache, update_cache
from orvane.locking import lock, unlock
from workers import spawn

pytestmark = pytest.mark.django_db


def test_two_processes_never_hold_one_lock_at_once():
    procs = [spawn.start("workers.shared_state:hold_lock", "alloc", 0.4) for _ in range(3)]
    spans = sorted(spawn.result(p) for p in procs)
    for (_, end), (start, _) in zip(spans, spans[1:]):
        assert start >= end


def test_lock_waits_for_the_holder_in_another_process():
    lock("alloc")
    try:
        proc = spawn.start("workers.shared_state:hold_lock", "alloc", 0)
        with pytest.raises(subprocess.TimeoutExpired):
            proc.wait(timeout=1.5)
    finally:
        unlock("alloc")
    spawn.result(proc)


def test_unlock_works_while_the_callers_transaction_is_aborted():
    from django.db import DatabaseError, connection

    with transaction.atomic():
        lock("alloc")
        with pytest.raises(DatabaseError):
            with connection.cursor() as cursor:
                cursor.execute("SELECT 1/0")
        assert unlock("alloc") is True
        transaction.set_rollback(True)
    # Free again: another process gets it at once.
    assert spawn.run("workers.shared_state:hold_lock", "alloc", 0, timeout=10)


def test_cache_entry_is_seen_by_another_process_before_commit_and_after_rollback():
    class Rollback(Exception):
        pass

    with pytest.raises(Rollback):
        with transaction.atomic():
            update_cache("tunnel_subnet", ["100.64.0.2/31"])
            assert spawn.run("workers.shared_state:read_cache", "tunnel_subnet") == [
                True,
                ["100.64.0.2/31"],
            ]
            raise Rollback
    assert get_cache("tunnel_subnet") == ["100.64.0.2/31"]
    assert spawn.run("workers.shared_state:read_cache", "tunnel_subnet") == [True, ["100.64.0.2/31"]]


def test_missing_entry_and_clear():
    assert get_cache("nothing") == [] and not cache_exists("nothing")
    update_cache("a", [1])
    update_cache("b", [2])
    cache_clear()
    assert not cache_exists("a") and not cache_exists("b")


def test_a_cache_write_is_one_statement_that_replaces_and_never_culls():
    from django.core.cache import caches
    from django.db import connections
    from django.test.utils import CaptureQueriesContext

    cache_clear()
    try:
        update_cache("tunnel_subnet", ["100.64.0.2/31"])
        # Past Django's own bound (300 entries) its write would drop a third
        # of them, whichever sort first.
        caches["default"].set_many({"filler-%03d" % n: [n] for n in range(320)}, timeout=None)
        with CaptureQueriesContext(connections["shared"]) as queries:
            update_cache("tunnel_subnet", ["100.64.0.2/31", "100.64.0.4/31"])
        assert len(queries) == 1
        assert get_cache("tunnel_subnet") == ["100.64.0.2/31", "100.64.0.4/31"]
        assert all(get_cache("filler-%03d" % n) == [n] for n in range(320))
    finally:
        cache_clear()
