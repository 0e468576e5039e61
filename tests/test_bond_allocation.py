"""Tunnel subnet allocation: the climb, the first-fit search past the end,
the shared list of pairs in flight, the named lock, and several processes
allocating at once."""
import ipaddress
import time

import pytest
from django.conf import settings
from django.core.exceptions import ValidationError
from django.db import connection
from django.test import override_settings
from django.test.utils import CaptureQueriesContext

import factories
from orvane.caching import cache_exists, get_cache, update_cache
from orvane.locking import unlock
from ovcore.models.bond import Bond
from workers import spawn

pytestmark = pytest.mark.django_db

KEY = "tunnel_subnet"
EXHAUSTED = "Tunnel network exhausted. Cannot allocate subnet"


@pytest.fixture
def net24():
    with override_settings(TUNNEL_NETWORK=ipaddress.ip_network("10.0.0.0/24")):
        yield


@pytest.fixture
def store():
    """Stores bonds with the given subnets (one aggregator for all)."""
    agg = factories.aggregator()

    def store(*subnets):
        for subnet in subnets:
            factories.bond(aggregator_=agg, tunnel_subnet=subnet)

    return store


def lock_is_free():
    # Advisory locks nest per session: False means this session holds no
    # level of it any more.
    return unlock(settings.BOND_TUNNEL_SUBNET_ALLOCATION_LOCK) is False


@pytest.mark.parametrize(
    "stored, listed, expected",
    [
        ([], [], "10.0.0.0"),
        (["10.0.0.4"], [], "10.0.0.6"),
        (["10.0.0.4"], ["10.0.0.10/31", "10.0.0.8/31"], "10.0.0.12"),
        (["10.0.0.20"], ["10.0.0.8/31"], "10.0.0.22"),
        (["10.0.0.252"], [], "10.0.0.254"),
        # Past the end: lowest free pair first.
        (["10.0.0.0", "10.0.0.2", "10.0.0.6", "10.0.0.254"], [], "10.0.0.4"),
        (["10.0.0.0", "10.0.0.2", "10.0.0.6", "10.0.0.254"], ["10.0.0.4/31"], "10.0.0.8"),
        (["10.0.0.0", "10.0.0.2", "10.0.0.6", "10.0.0.10", "10.0.0.254"], ["10.0.0.8/31", "10.0.0.4/31"],
         "10.0.0.12"),
        # Subnets of an older range, above or below the network, are no start.
        (["10.0.1.0"], [], "10.0.0.0"),
        (["9.0.0.4"], [], "10.0.0.0"),
        (["9.0.0.4"], ["9.0.0.8/31"], "10.0.0.0"),
        (["9.0.0.4", "10.0.0.0"], [], "10.0.0.2"),
        # An odd address is no start either, and it occupies its pair.
        (["10.0.0.0", "10.0.0.2", "10.0.0.5"], [], "10.0.0.6"),
        (["10.0.0.0"], ["10.0.0.9/31"], "10.0.0.2"),
    ],
)
def test_allocation(net24, store, stored, listed, expected):
    store(*stored)
    if listed:
        update_cache(KEY, listed)
    assert Bond.get_next_tunnel_subnet() == expected
    assert get_cache(KEY) == listed + [expected + "/31"]
    assert lock_is_free()


def test_allocations_climb_over_the_list_in_order(net24):
    assert [Bond.get_next_tunnel_subnet() for _ in range(3)] == ["10.0.0.0", "10.0.0.2", "10.0.0.4"]
    assert get_cache(KEY) == ["10.0.0.0/31", "10.0.0.2/31", "10.0.0.4/31"]


def test_ordinary_allocation_is_one_limited_query(net24, store):
    store("10.0.0.4", "10.0.0.2")
    with CaptureQueriesContext(connection) as queries:
        assert Bond.get_next_tunnel_subnet() == "10.0.0.6"
    assert [q["sql"] for q in queries] == [
        'SELECT tunnel_subnet FROM "ovcore_bond" ORDER BY tunnel_subnet DESC LIMIT 1'
    ]


def test_first_fit_search_works_from_the_database_in_a_wide_network(store):
    # A /10 holds two million pairs; a search must not walk them.
    with override_settings(TUNNEL_NETWORK=ipaddress.ip_network("100.64.0.0/10")):
        store("100.64.0.0", "100.64.0.2", "100.127.255.254")
        update_cache(KEY, ["100.64.0.4/31"])
        started = time.monotonic()
        assert Bond.get_next_tunnel_subnet() == "100.64.0.6"
        assert time.monotonic() - started < 1


def test_exhaustion_leaves_the_lock_free_and_the_list_unchanged(net24, store):
    store("10.0.0.0", "10.0.0.254")
    listed = ["10.0.0.%d/31" % n for n in range(2, 254, 2)]
    update_cache(KEY, listed)
    with pytest.raises(ValidationError) as err:
        Bond.get_next_tunnel_subnet()
    assert err.value.messages == [EXHAUSTED] and not hasattr(err.value, "error_dict")
    assert get_cache(KEY) == listed
    assert lock_is_free()


@pytest.mark.parametrize(
    "listed, stored_sql, error",
    [
        (["10.0.0.8/31", "not an address"], None, ValueError),
        ([], "UPDATE ovcore_bond SET tunnel_subnet = 'fd00::2'", ValueError),
    ],
)
def test_errors_pass_on_after_the_lock_is_released(net24, store, listed, stored_sql, error):
    store("10.0.0.4")
    if listed:
        update_cache(KEY, listed)
    if stored_sql:
        with connection.cursor() as cursor:
            cursor.execute(stored_sql)
    with pytest.raises(error):
        Bond.get_next_tunnel_subnet()
    assert get_cache(KEY) == listed
    assert lock_is_free()


def test_tunnel_network_must_hold_a_pair(store):
    with override_settings(TUNNEL_NETWORK=ipaddress.ip_network("fd00::/64")):
        with pytest.raises(ValueError, match="TUNNEL_NETWORK"):
            Bond.get_next_tunnel_subnet()
    assert lock_is_free() and not cache_exists(KEY)


@pytest.mark.parametrize("pk, address", [(1, "fd80:1::1"), (2, "fd80:1::3"), (8, "fd80:1::f"),
                                         (40000, "fd80:1::1:387f")])
def test_bonder_tunnel_ipv6(pk, address):
    assert Bond(id=pk).tunnel_bonder_tunnel_ipv6 == address


def test_bonder_tunnel_ipv6_needs_a_stored_bond():
    with pytest.raises(ValueError):
        Bond().tunnel_bonder_tunnel_ipv6


def test_clear_cache_empties_the_whole_cache():
    update_cache(KEY, ["10.0.0.0/31"])
    update_cache("other", [1])
    assert Bond.clear_cache() is None
    assert not cache_exists(KEY) and not cache_exists("other")


def test_member_kinds():
    assert isinstance(Bond.__dict__["get_next_tunnel_subnet"], classmethod)
    assert isinstance(Bond.__dict__["clear_cache"], classmethod)
    assert isinstance(Bond.__dict__["tunnel_bonder_tunnel_ipv6"], property)
    assert Bond.get_next_tunnel_subnet.__doc__ == "Get the next available Tunnel subnet"


# ------------------------------------------------------------ processes

PROCESSES = 4
EACH = 12


@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("network, preset", [("10.0.0.0/24", []), ("10.0.0.0/25", ["10.0.0.126"])],
                         ids=["climb", "first-fit"])
def test_processes_allocating_at_once_never_share_a_pair(network, preset):
    """Every worker saves its bonds in transactions that stay open a moment
    after the allocation, so the others allocate while pairs are in flight;
    with the last pair stored, every allocation is a first-fit search."""
    agg = factories.aggregator()
    for subnet in preset:
        factories.bond(aggregator_=agg, tunnel_subnet=subnet)
    start_at = time.time() + 4
    procs = [spawn.start("workers.allocation:allocate_and_store", network, EACH, agg.pk, start_at, n)
             for n in range(PROCESSES)]
    handed = [subnet for p in procs for subnet in spawn.result(p, timeout=120)]
    assert len(handed) == PROCESSES * EACH == len(set(handed))
    net = ipaddress.ip_network(network)
    assert all(ipaddress.ip_address(s) in net and int(ipaddress.ip_address(s)) % 2 == 0 for s in handed)
    stored = set(Bond.objects.values_list("tunnel_subnet", flat=True))
    assert stored == set(handed) | set(preset)
    assert get_cache(KEY) == []
