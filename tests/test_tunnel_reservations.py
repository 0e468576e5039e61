"""Tunnel subnet reservations under faults, with real processes and real
commits: a pair goes to one reserver whose transaction may still store it,
and a correct save never fails on the unique subnet, whatever another
process's save does (fails and goes on, rolls back, loses its shared
connection, is killed, releases late, reads an old snapshot)."""
import ipaddress
import os
import signal

import pytest
from django.db import connection, transaction
from django.test import override_settings

import factories
from orvane.caching import get_cache
from ovcore.models.bond import Bond
from ovnode.models.bonder import Bonder
from workers import spawn
from workers.reservations import tell, wait

KEY = "tunnel_subnet"
HOLDERS = "tunnel_subnet_holders"
NETWORK = "10.0.0.0/24"


@pytest.fixture
def agg():
    """An aggregator, and saves in this process that give up after a while
    instead of waiting for ever on another process's row."""
    with connection.cursor() as cursor:
        cursor.execute("SET lock_timeout = '10s'")
    with override_settings(TUNNEL_NETWORK=ipaddress.ip_network(NETWORK)):
        yield factories.aggregator()
    with connection.cursor() as cursor:
        cursor.execute("RESET lock_timeout")


def save_one(aggregator):
    bond = Bond(aggregator=aggregator)
    bond.save()
    return bond.tunnel_subnet


def stored():
    return list(Bond.objects.values_list("tunnel_subnet", flat=True))


def assert_nothing_left():
    """After an allocation and its commit: no entry, no holder."""
    assert get_cache(KEY) == [] and get_cache(HOLDERS) in ([], {})
    subnets = stored()
    assert len(subnets) == len(set(subnets))


# What the failing save raised, as its caller caught it.
POINTS = {
    "pre-save": "Failure",                  # a pre_save receiver raises
    "refused": "DataError",                 # the database refuses the row
    "post-save": "Failure",                 # a post_save receiver raises after the write
    "savepoint": "Undone",                  # the caller's savepoint rolled back after the save
    "lost-after-allocation": "OperationalError",  # the shared connection's backend ended ...
    "lost-storing-list": "OperationalError",      # ... while the list is stored
    "lost-before-release": None,                  # ... before the release after the commit
    "killed": None,                         # SIGKILL between the allocation and the write
}


@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("in_transaction", [True, False], ids=["in-transaction", "outside"])
@pytest.mark.parametrize("point", list(POINTS))
def test_a_failing_save_never_fails_another(agg, tmp_path, point, in_transaction):
    gate = str(tmp_path)
    proc = spawn.start("workers.reservations:faulty_save", NETWORK, agg.pk, point, int(in_transaction), gate)
    held = None
    try:
        if point == "killed":
            wait(gate, "allocated")
            proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=30)
        else:
            # The pair the failed save's bond still carries.
            held = wait(gate, "saved")
        # While the failed save's transaction, if any, is still open.
        beside = save_one(agg)
        if in_transaction:
            assert beside != held
        tell(gate, "go")
        result = None if point == "killed" else spawn.result(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
    after = save_one(agg)
    assert beside != after
    if result is not None:
        assert result["failed"] == POINTS[point]
        if result["row"] is not None or result["failed"] not in (None, "Undone"):
            # Stored with its pair, or not stored and without one.
            assert result["instance"] == result["row"]
        if result["row"] is not None:
            assert result["row"] not in (beside, after)
    assert_nothing_left()
    if point == "killed" or not in_transaction:
        # Outside a transaction a failed save leaves nothing behind; a killed
        # one's transaction died with it.
        assert Bonder.objects.filter(bond__isnull=True).count() == 0


@pytest.mark.django_db(transaction=True)
def test_a_late_release_leaves_the_next_reservation_of_its_pair(agg, tmp_path):
    """A bond is committed, deleted before its release runs, and its pair
    handed to a second save; the first save's release then comes: the
    second's entry stays, so a third save gets another pair."""
    first_gate, second_gate = tmp_path / "first", tmp_path / "second"
    first_gate.mkdir()
    second_gate.mkdir()
    first = spawn.start("workers.reservations:save_with_late_release", NETWORK, agg.pk, first_gate)
    second = None
    try:
        pk, pair = wait(str(first_gate), "committed")
        Bond.objects.get(pk=pk).delete()
        second = spawn.start("workers.reservations:save_and_hold", NETWORK, agg.pk, second_gate)
        assert wait(str(second_gate), "saved") == pair
        tell(str(first_gate), "release")
        assert spawn.result(first) == pair
        assert get_cache(KEY) == [pair + "/31"]
        third = save_one(agg)
        tell(str(second_gate), "go")
        assert spawn.result(second) == pair
    finally:
        for proc in (first, second):
            if proc is not None and proc.poll() is None:
                proc.kill()
    assert third != pair
    assert sorted(stored()) == sorted([pair, third])
    save_one(agg)
    assert_nothing_left()


@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("isolation", ["REPEATABLE READ", "SERIALIZABLE"])
@pytest.mark.parametrize("preset", [[], ["10.0.0.254"]], ids=["climb", "first-fit"])
def test_a_caller_with_an_old_snapshot_beside_a_committing_process(agg, tmp_path, isolation, preset):
    """The caller's snapshot predates another process's committed bond: it
    is handed another pair (with the last pair stored, every allocation is a
    first-fit search). Its own rolled-back saves are reclaimed by its next
    allocation at that level too."""
    gate = str(tmp_path)
    for subnet in preset:
        factories.bond(aggregator_=agg, tunnel_subnet=subnet)

    class Rollback(Exception):
        pass

    def at_level():
        with connection.cursor() as cursor:
            cursor.execute("SET TRANSACTION ISOLATION LEVEL " + isolation)
            cursor.execute("SELECT count(*) FROM ovcore_bond")

    with transaction.atomic():
        at_level()
        other = spawn.start("workers.reservations:save_and_hold", NETWORK, agg.pk, gate)
        wait(gate, "saved")
        tell(gate, "go")
        theirs = spawn.result(other)
        mine = save_one(agg)
    assert mine != theirs and sorted(stored()) == sorted([mine, theirs] + preset)
    for _ in range(3):
        with pytest.raises(Rollback), transaction.atomic():
            at_level()
            save_one(agg)
            raise Rollback()
    with transaction.atomic():
        at_level()
        last = Bond.get_next_tunnel_subnet()
        assert get_cache(KEY) == [last + "/31"]
        transaction.set_rollback(True)


@pytest.mark.django_db(transaction=True)
def test_a_save_outside_a_transaction_killed_after_the_write_leaves_nothing(agg, tmp_path):
    gate = str(tmp_path)
    proc = spawn.start("workers.reservations:save_killed_after_the_write", NETWORK, agg.pk, gate)
    try:
        wait(gate, "written")
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert not Bond.objects.exists()
    assert Bonder.objects.count() == 0
    # A following save is stored with its baseline.
    bond = Bond(aggregator=agg)
    bond.save()
    assert Bond.objects.get(pk=bond.pk).get_stored_configuration() is not None
    assert_nothing_left()
