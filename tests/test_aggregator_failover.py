"""Failing bonds over to their secondary aggregators and back."""
import logging
from unittest import mock

import pytest
from django.db import connection, models
from django.test.utils import CaptureQueriesContext
from django.utils import timezone

import factories
from ovcore.models.bond import Bond
from ovnode.models.aggregator import Aggregator, AggregatorStatus

pytestmark = pytest.mark.django_db

LOGGER = "ovnode.models.aggregator"


@pytest.fixture
def saves():
    """Saves of stored bonds as (bond id, notify_aggregators), written with
    the framework's plain save; the flag reaches the bond's receivers as the
    bond's own save hands it to them."""
    calls = []

    def save(self, *args, **kwargs):
        notify = kwargs.pop("notify_aggregators", True)
        if self.pk is not None:
            calls.append((self.pk, notify))
        self._notify_aggregators = notify
        try:
            models.Model.save(self, *args, **kwargs)
        finally:
            self._notify_aggregators = False

    with mock.patch.object(Bond, "save", save):
        yield calls


@pytest.fixture
def updates():
    """Aggregator ids whose configuration update was asked for, with the arguments."""
    calls = []

    def handler(self, *args):
        calls.append((self.id,) + args)

    with mock.patch.object(Aggregator, "computed_config_update_handler", handler):
        yield calls


@pytest.fixture
def refreshes():
    calls = []

    def refresh(self, space):
        calls.append((self.id, space.id))

    with mock.patch.object(Aggregator, "update_space_vlan_interfaces_in_space", refresh):
        yield calls


def secondary(version="6.1", connected=True, **status):
    return factories.with_status(factories.aggregator(), version=version, openvpn_connected=connected, **status)


def counters(agg):
    row = AggregatorStatus.objects.get(pk=agg.aggregator_status_id)
    return row.aggfail_failure_count, row.aggfail_recovery_count


def stored(bond):
    return Bond.objects.get(pk=bond.pk)


@pytest.fixture
def primary():
    return factories.aggregator()


def test_failover_moves_bonds_and_updates_each_aggregator_once(primary, saves, updates, refreshes):
    target = secondary()
    # The bonds come in the order of their spaces in the tree, which names
    # the children in name order: here the reverse of their creation, and
    # no two bonds share a space, so their order is fully given.
    bonds = [factories.bond(primary, secondary_aggregator=target, space=factories.space(name=name))
             for name in ("space-c", "space-b", "space-a")]
    before = timezone.now()
    moved = primary.failover()
    assert [b.pk for b in moved] == [b.pk for b in reversed(bonds)]
    assert [b.pk for b in moved] == [b.pk for b in Bond.objects.filter(pk__in=[b.pk for b in bonds])]
    assert saves == [(b.pk, False) for b in moved]
    for bond in bonds:
        row = stored(bond)
        assert row.current_aggregator_id == target.id
        assert row.agg_failover_datetime >= before
    # the receiving aggregator first, then the failed one; no user either time
    assert updates == [(target.id,), (primary.id,)]
    assert refreshes == []
    assert counters(primary) == (1, 0)


def test_failover_without_candidates_only_counts(primary, saves, updates, refreshes):
    target = secondary()
    # already on its secondary: no candidate, not even logged
    factories.bond(primary, secondary_aggregator=target, current_aggregator=target)
    assert primary.failover() == []
    assert (saves, updates, refreshes) == ([], [], [])
    assert counters(primary) == (1, 0)


def test_failure_counter_is_incremented_by_the_database(primary, saves, updates):
    # another monitor counted meanwhile; the object in memory does not know
    AggregatorStatus.objects.filter(pk=primary.aggregator_status_id).update(aggfail_failure_count=5)
    primary.failover()
    primary.failover()
    assert counters(primary) == (7, 0)


@pytest.mark.parametrize(
    "security, version, moves",
    [
        ("encryption", "2014.1", False),
        ("encryption", "2014.2", True),
        ("encryption", "2014.10", True),
        ("encryption", "6.1", True),
        # a secondary that never reported its version cannot be shown to encrypt
        ("encryption", "", False),
        ("hmac", "2014.1", True),
        ("none", "", True),
    ],
)
def test_encrypted_bonds_need_a_recent_secondary(primary, saves, updates, caplog, security, version, moves):
    bond = factories.bond(primary, secondary_aggregator=secondary(version), tunnel_security=security)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        moved = primary.failover()
    assert [b.pk for b in moved] == ([bond.pk] if moves else [])
    too_low = "%s not failing over, secondary aggregator version is too low to support encrpytion." % stored(bond)
    assert (too_low in caplog.messages) is not moves


def test_skipped_bonds_are_logged_and_nothing_is_updated(primary, saves, updates, refreshes, caplog):
    mesh = factories.space()
    factories.private_wan(mesh, mode="managed_mesh")
    offline = secondary()
    no_secondary = factories.bond(primary, space=mesh, tunnel_security="encryption")
    down = secondary(openvpn_failover_status="failed", ssl_failover_status="failed", overall_failover_status="failed")
    failed = factories.bond(primary, space=mesh, secondary_aggregator=down)
    not_online = factories.bond(primary, space=mesh, secondary_aggregator=offline)
    # the fixture bonds' own announcements are not the failover's
    updates.clear()
    # the failed secondary reads "down", the offline one still "up"
    with mock.patch.object(Aggregator, "status", property(lambda self: "down" if self.pk == down.pk else "up")):
        with mock.patch.object(Aggregator, "openvpn_connected", False, create=True):
            with caplog.at_level(logging.DEBUG, logger=LOGGER):
                assert primary.failover() == []
    # the bonds share a space, their model's ordering, so they come in no defined order
    records = sorted((r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER)
    assert records == sorted([
        ("DEBUG", "%s not failing over, no secondary aggregator." % stored(no_secondary)),
        ("DEBUG", "%s not failing over, secondary aggregator has failed." % stored(failed)),
        ("WARNING", "%s not failing over, %s isn't online" % (stored(not_online), offline)),
    ])
    # the managed-mesh space was collected, but nothing moved
    assert (saves, updates, refreshes) == ([], [], [])
    assert counters(primary) == (1, 0)


def test_a_down_secondary_is_skipped_even_when_connected(primary, saves, caplog):
    down = secondary(openvpn_failover_status="failed", ssl_failover_status="failed", overall_failover_status="failed")
    bond = factories.bond(primary, secondary_aggregator=down)
    assert down.openvpn_connected and down.status == "down"
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert primary.failover() == []
    assert caplog.messages == ["%s not failing over, secondary aggregator has failed." % stored(bond)]


def test_managed_mesh_spaces_are_refreshed_once_each(primary, saves, updates, refreshes):
    first, second, third, plain = (factories.space() for _ in range(4))
    for space in (first, second, third):
        factories.private_wan(space, mode="managed_mesh")
    factories.private_wan(plain, mode="with_pwan_routers")
    online, other, offline = secondary(), secondary(), secondary(connected=False)
    factories.bond(primary, space=first, secondary_aggregator=online)
    factories.bond(primary, space=first, secondary_aggregator=other)
    factories.bond(primary, space=second, secondary_aggregator=online)
    factories.bond(primary, space=plain, secondary_aggregator=online)
    factories.bond(primary, space=third, secondary_aggregator=offline)
    # without a secondary the space is not collected
    factories.bond(primary, space=factories.space(), tunnel_security="hmac")
    # the fixture bonds' own announcements are not the failover's
    updates.clear()
    with mock.patch.object(Aggregator, "status", new_callable=mock.PropertyMock, return_value="up"):
        moved = primary.failover()
    assert len(moved) == 4
    assert sorted(refreshes) == sorted((primary.id, s.id) for s in (first, second, third))
    assert sorted(u[0] for u in updates[:-1]) == sorted([online.id, other.id])
    assert updates[-1] == (primary.id,)


def test_candidates_come_with_their_secondaries_spaces_and_plans(primary, saves, updates):
    spaces = [factories.space() for _ in range(3)]
    for space in spaces:
        factories.private_wan(space, mode="managed_mesh")
        factories.bond(primary, space=space, secondary_aggregator=secondary(connected=False))
    with CaptureQueriesContext(connection) as queries:
        with mock.patch.object(Aggregator, "status", new_callable=mock.PropertyMock, return_value="up"):
            assert primary.failover() == []
    later = [q["sql"] for q in queries.captured_queries[2:]]
    # (the secondaries' own spaces are read for their display text)
    bond_spaces = ['"ovcore_space"."id" = %d ' % space.id for space in spaces]
    assert not [sql for sql in later if any(s in sql for s in bond_spaces) or 'FROM "ovcore_meshplan"' in sql
                or 'FROM "ovcore_spaceroutinggroupvlanassignment"' in sql or 'FROM "ovnode_aggregator"' in sql]


def test_a_failing_save_stops_before_the_count(primary, updates):
    factories.bond(primary, secondary_aggregator=secondary())
    with mock.patch.object(Bond, "save", side_effect=RuntimeError("disk full")):
        with pytest.raises(RuntimeError, match="disk full"):
            primary.failover()
    assert updates == []
    assert counters(primary) == (0, 0)


# ---------------------------------------------------------------- recover


def test_recover_moves_back_bonds_with_failback(primary, saves, updates, refreshes):
    target, third = secondary(), secondary()
    failed_over = timezone.now()
    automatic = factories.bond(primary, secondary_aggregator=target, current_aggregator=target,
                               aggregator_failback=True, agg_failover_datetime=failed_over)
    on_third = factories.bond(primary, secondary_aggregator=target, current_aggregator=third,
                              aggregator_failback=True, agg_failover_datetime=failed_over)
    manual = factories.bond(primary, secondary_aggregator=target, current_aggregator=target,
                            agg_failover_datetime=failed_over)
    factories.bond(primary, current_aggregator=third, aggregator_failback=True)  # no secondary
    factories.bond(primary, secondary_aggregator=target, aggregator_failback=True)  # on its primary
    factories.bond(target, secondary_aggregator=primary, current_aggregator=primary, aggregator_failback=True)

    moved_back, waiting = primary.recover()
    assert sorted(b.pk for b in moved_back) == sorted([automatic.pk, on_third.pk])
    assert [b.pk for b in waiting] == [manual.pk]
    assert sorted(saves) == sorted([(automatic.pk, True), (on_third.pk, True)])
    for bond in (automatic, on_third):
        row = stored(bond)
        assert (row.current_aggregator_id, row.agg_failover_datetime) == (primary.id, None)
    row = stored(manual)
    assert (row.current_aggregator_id, row.agg_failover_datetime) == (target.id, failed_over)
    # the bonds' own saves announce the moves
    assert (updates, refreshes) == ([], [])
    assert counters(primary) == (0, 1)


def test_recover_counts_even_without_bonds(primary, saves):
    AggregatorStatus.objects.filter(pk=primary.aggregator_status_id).update(aggfail_recovery_count=2)
    assert primary.recover() == ([], [])
    assert saves == []
    assert counters(primary) == (0, 3)
