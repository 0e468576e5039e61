"""Failover predicates, the refined status word and problems, and the
traffic totals of an aggregator."""
import datetime
from unittest import mock

import pytest

import factories
from ovnode.models.aggregator import Aggregator
from ovnode.models.node import Node

pytestmark = pytest.mark.django_db

PARTIAL = "Partial monitoring failure. TCP port 8005 is inaccessible."
RECOVERING = "Recovering from failed heartbeat checks."
FAILED = "Heartbeat checks have failed."


def agg_with(openvpn, ssl="unmonitored", overall="available", version="6.1", connected=True):
    agg = factories.aggregator()
    return factories.with_status(agg, openvpn_failover_status=openvpn, ssl_failover_status=ssl,
                                 overall_failover_status=overall, version=version,
                                 openvpn_connected=connected, salt_connected=True)


def predicates(agg):
    return (agg.has_failed(), agg.recovering(), agg.newly_monitored(), agg.should_failover(), agg.should_recover())


# "openvpn" and "ssl" hold the same code, so the effective status is that code
# on any version; "bogus" is no code at all (effective status None).
@pytest.mark.parametrize(
    "code, overall, expected",
    [
        # has_failed, recovering, newly_monitored, should_failover, should_recover
        ("available", "failed", (False, False, False, False, True)),
        ("not-responding", "failed", (False, False, False, False, True)),
        ("newly-monitored", "available", (False, False, True, False, True)),
        ("unmonitored", "suspended-failed", (False, False, False, False, True)),
        ("recovering", "maybe-failed-recovering", (False, True, False, False, True)),
        ("recovering", "failed", (True, True, False, False, True)),
        ("failed", "failed", (True, False, False, True, False)),
        ("newly-failed", "suspended-failed", (True, False, False, True, False)),
        ("failed", "maybe-failed", (False, False, False, True, False)),
        ("maintenance", "available", (False, False, False, True, False)),
        ("bogus", "failed", (True, False, False, True, False)),
        ("bogus", "available", (False, False, False, True, False)),
    ],
)
def test_predicates(code, overall, expected):
    agg = agg_with(code, code, overall)
    assert predicates(agg) == expected
    # the two controller questions never agree
    assert agg.should_failover() != agg.should_recover()


def test_predicates_read_the_derived_status_each_time():
    agg = agg_with("available")
    with mock.patch.object(Aggregator, "failover_status", new_callable=mock.PropertyMock) as status:
        status.return_value = "recovering"
        assert agg.should_recover() and not agg.should_failover()
        status.return_value = "failed"
        assert agg.should_failover() and not agg.should_recover()


# ---------------------------------------------------------------- status and problems


@pytest.mark.parametrize(
    "openvpn, ssl, overall, version, connected, status, extra",
    [
        ("available", "available", "available", "6.1", True, "up", []),
        # the node base's "down" wins over everything
        ("recovering", "recovering", "maybe-failed-recovering", "6.1", False, "down", [RECOVERING]),
        ("recovering", "recovering", "maybe-failed-recovering", "6.1", True, "warning", [RECOVERING]),
        # recovering and failed overall: only the recovering problem
        ("recovering", "recovering", "failed", "6.1", True, "warning", [RECOVERING]),
        ("failed", "failed", "failed", "6.1", True, "down", [FAILED]),
        # OpenVPN up, SSL not: half-watched from 2015.2 on
        ("available", "failed", "available", "2015.2", True, "warning", [PARTIAL]),
        ("available", "failed", "available", "2015.1", True, "up", []),
        # the other way round is no partial failure
        ("failed", "available", "available", "6.1", True, "up", []),
        # failed over OpenVPN alone on an old node, SSL never counts there
        ("failed", "available", "failed", "2015.1", True, "down", [FAILED]),
        # OpenVPN answering outranks SSL recovering: only the partial failure
        ("not-responding", "recovering", "maybe-failed-recovering", "6.1", True, "warning", [PARTIAL]),
    ],
)
def test_status_and_problems(openvpn, ssl, overall, version, connected, status, extra):
    agg = agg_with(openvpn, ssl, overall, version, connected)
    base_problems = Node.get_status_problems(agg)
    assert agg.status == status
    assert agg.get_status_problems() == base_problems + extra


def test_recovering_and_partial_failure_both_reported():
    agg = agg_with("available", "recovering", "maybe-failed-recovering", "6.1")
    with mock.patch.object(Aggregator, "recovering", return_value=True):
        assert agg.get_status_problems()[-2:] == [RECOVERING, PARTIAL]


def test_status_extends_the_node_base_list():
    agg = agg_with("failed", "failed", "failed", connected=False)
    problems = agg.get_status_problems()
    assert problems[0] == "The node is not connected."
    assert problems[-1] == FAILED


def test_status_is_read_only():
    agg = agg_with("available")
    with pytest.raises(AttributeError):
        agg.status = "up"


# ---------------------------------------------------------------- rates

NOW = datetime.datetime(2024, 5, 1, 12, 0, tzinfo=datetime.timezone.utc)


@pytest.fixture
def now():
    with mock.patch("django.utils.timezone.now", return_value=NOW):
        yield NOW


def current_bond(agg, upload, download, age):
    bond = factories.bond(current_aggregator=agg)
    status = bond.bond_status
    status.upload_rate, status.download_rate = upload, download
    status.rates_updated = None if age is None else NOW - datetime.timedelta(seconds=age)
    status.save()
    return bond


def test_rates_sum_fresh_samples_of_current_bonds(now):
    agg = factories.aggregator()
    current_bond(agg, 1.0, 10.0, 0)
    current_bond(agg, 2.0, 20.0, 29.999)
    current_bond(agg, 4.0, 40.0, 30)  # exactly at the limit: too old
    current_bond(agg, 8.0, 80.0, None)
    # a bond whose primary is agg but that runs elsewhere does not count
    elsewhere = factories.bond(agg, current_aggregator=factories.aggregator())
    elsewhere.bond_status.upload_rate, elsewhere.bond_status.rates_updated = 100.0, NOW
    elsewhere.bond_status.save()
    assert agg.upload_rate == 3.0
    assert agg.download_rate == 30.0
    assert agg.rates_updated == NOW


def test_rates_of_an_aggregator_without_fresh_samples(now):
    agg = factories.aggregator()
    assert (agg.upload_rate, agg.download_rate, agg.rates_updated) == (None, None, None)
    current_bond(agg, 4.0, 40.0, 60)
    current_bond(agg, 4.0, 40.0, None)
    assert (agg.upload_rate, agg.download_rate) == (None, None)
    assert agg.rates_updated == NOW - datetime.timedelta(seconds=60)


def test_rates_are_one_aggregate_query_each(now, django_assert_num_queries):
    agg = factories.aggregator()
    for _ in range(3):
        current_bond(agg, 1.0, 1.0, 1)
    with django_assert_num_queries(3):
        assert (agg.upload_rate, agg.download_rate) == (3.0, 3.0)
        assert agg.rates_updated == NOW - datetime.timedelta(seconds=1)
