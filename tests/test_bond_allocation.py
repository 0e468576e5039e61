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
from orvane.caching import cache_clear, cache_exists, get_cache, update_cache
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


HOLDER_CLASS = 0x74756E


def holder(entry):
    """The advisory lock key (two numbers) of a listed pair's holder."""
    address = int(ipaddress.ip_interface(entry).ip)
    return HOLDER_CLASS, address - (1 << 32 if address >= 1 << 31 else 0)


HOLDERS = "tunnel_subnet_holders"


def reserve(listed):
    """Lists the entries as saves in flight would: each with a live holder,
    here the test's own transaction."""
    with connection.cursor() as cursor:
        cursor.execute("SELECT txid_current()")
        xact = cursor.fetchone()[0]
    held = b""
    for entry in listed:
        try:
            held += ipaddress.ip_interface(entry).ip.packed
        except ValueError:
            pass  # no pair: no holder can be told
    update_cache(HOLDERS, {xact: held})
    update_cache(KEY, listed)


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
        reserve(listed)
    assert Bond.get_next_tunnel_subnet() == expected
    assert get_cache(KEY) == listed + [expected + "/31"]
    assert lock_is_free()


def test_a_holder_in_another_database_holds_nothing_here(net24):
    """Advisory locks are per database: the same key held by a session of
    another database on the server (another deployment, another test
    worker) must not keep an abandoned entry of this one."""
    import psycopg2
    from django.db import connections

    # The framework names the database "database" in 3.2, "dbname" in 4.2 and later.
    params = {key: value for key, value in connections["default"].get_connection_params().items()
              if key not in ("database", "dbname")}
    params["dbname"] = "postgres"
    other = psycopg2.connect(**params)
    try:
        other.autocommit = True
        with other.cursor() as cursor:
            cursor.execute("SELECT pg_advisory_lock(%s, %s)", holder("10.0.0.0/31"))
        update_cache(KEY, ["10.0.0.0/31"])
        assert Bond.get_next_tunnel_subnet() == "10.0.0.0"
    finally:
        other.close()


def test_allocations_climb_over_the_list_in_order(net24):
    assert [Bond.get_next_tunnel_subnet() for _ in range(3)] == ["10.0.0.0", "10.0.0.2", "10.0.0.4"]
    assert get_cache(KEY) == ["10.0.0.0/31", "10.0.0.2/31", "10.0.0.4/31"]


def test_ordinary_allocation_is_one_limited_query(net24, store):
    store("10.0.0.4", "10.0.0.2")
    with CaptureQueriesContext(connection) as queries:
        assert Bond.get_next_tunnel_subnet() == "10.0.0.6"
    assert [q["sql"] for q in queries] == [
        'SELECT (SELECT tunnel_subnet FROM "ovcore_bond" ORDER BY tunnel_subnet DESC LIMIT 1), txid_current(),'
        " current_setting('transaction_isolation')",
    ]


def test_first_fit_search_works_from_the_database_in_a_wide_network(store):
    # A /10 holds two million pairs; a search must not walk them.
    with override_settings(TUNNEL_NETWORK=ipaddress.ip_network("100.64.0.0/10")):
        store("100.64.0.0", "100.64.0.2", "100.127.255.254")
        reserve(["100.64.0.4/31"])
        started = time.monotonic()
        assert Bond.get_next_tunnel_subnet() == "100.64.0.6"
        assert time.monotonic() - started < 1


# A /19 holds four blocks of 1024 pairs, the unit the database counts stored
# subnets in; DENSE pairs from the bottom fill the first two blocks and
# reach into the third, and the network's last pair is stored, so every
# allocation searches from the bottom.
WIDE = ipaddress.ip_network("10.8.0.0/19")
DENSE = 2 * 1024 + 10


def pair(n):
    return str(WIDE[2 * n])


@pytest.fixture
def wide():
    """The DENSE pairs and the last one stored, seeded with SQL."""
    from seeding import seed

    with override_settings(TUNNEL_NETWORK=WIDE):
        template = factories.bond(tunnel_subnet=pair(0)).pk
        with connection.cursor() as cursor:
            seed(cursor, template, 1, DENSE - 1, WIDE)
            seed(cursor, template, WIDE.num_addresses // 2 - 1, 1, WIDE)
        yield


def move(old, new):
    with connection.cursor() as cursor:
        cursor.execute("UPDATE ovcore_bond SET tunnel_subnet = %s WHERE tunnel_subnet = %s", [new, old])


@pytest.mark.parametrize("freed, odd, listed, expected", [
    (None, None, [], DENSE),                      # none: above all bonds
    (None, None, [DENSE, DENSE + 2], DENSE + 1),  # none, with pairs in flight
    (3, None, [], 3),                             # gap first
    (3, None, [3], DENSE),                        # its only gap in flight
    (DENSE - 2, None, [], DENSE - 2),             # gap last, past two full blocks
    (1500, None, [], 1500),                       # a gap in a full-looking middle block
    # Pair 1030's bond moved to the odd address of pair 1029: its block
    # counts 1024 subnets, yet pair 1030 is free.
    (None, (1030, 1029), [], 1030),
], ids=["none", "none-listed", "gap-first", "gap-first-listed", "gap-last", "gap-middle", "odd"])
def test_first_fit_layouts_in_a_wide_network(wide, freed, odd, listed, expected):
    with override_settings(TUNNEL_NETWORK=WIDE):
        if freed is not None:
            with connection.cursor() as cursor:
                cursor.execute("DELETE FROM ovcore_bond WHERE tunnel_subnet = %s", [pair(freed)])
        if odd is not None:
            move(pair(odd[0]), str(WIDE[2 * odd[1] + 1]))
        reserve([pair(n) + "/31" for n in listed])
        assert Bond.get_next_tunnel_subnet() == pair(expected)
        assert lock_is_free()


def test_block_counts_follow_every_write():
    """The per-block counts the search relies on equal the stored subnets
    after inserts, moves, deletes and a truncation, in the writer's own
    transaction and once folded."""
    from seeding import seed

    def counts():
        with connection.cursor() as cursor:
            cursor.execute("SELECT block, sum(stored), sum(odd) FROM ovcore_bond_tunnel_blocks"
                           " GROUP BY block HAVING sum(stored) <> 0 OR sum(odd) <> 0 ORDER BY block")
            return cursor.fetchall()

    def truth():
        with connection.cursor() as cursor:
            cursor.execute("SELECT (tunnel_subnet - '0.0.0.0'::inet) / 2048 AS b, count(*),"
                           " count(*) FILTER (WHERE (tunnel_subnet - '0.0.0.0'::inet) % 2 = 1)"
                           " FROM ovcore_bond WHERE family(tunnel_subnet) = 4 GROUP BY b ORDER BY b")
            return cursor.fetchall()

    template = factories.bond(tunnel_subnet=pair(0)).pk
    with connection.cursor() as cursor:
        seed(cursor, template, 1, 1500, WIDE)
    steps = [
        lambda c: move(pair(10), str(WIDE[4000 * 2 + 1])),
        lambda c: c.execute("DELETE FROM ovcore_bond WHERE tunnel_subnet < %s", [pair(700)]),
        lambda c: c.execute("UPDATE ovcore_bond SET note = 'x'"),
        lambda c: c.execute("UPDATE ovcore_bond SET tunnel_subnet = 'fd00::1' WHERE tunnel_subnet = %s",
                            [pair(800)]),
        lambda c: c.execute("SET CONSTRAINTS ALL IMMEDIATE; TRUNCATE ovcore_bond CASCADE"),
    ]
    assert counts() == truth() and truth()
    for step in steps:
        with connection.cursor() as cursor:
            step(cursor)
        assert counts() == truth()
    assert truth() == []


@pytest.mark.parametrize("committed, folded", [(10, False), (200, True)])
def test_a_search_folds_committed_counts_once_there_are_many(wide, committed, folded):
    """Rows of committed transactions are folded into their block's own row
    once a search sums many of them; the sums stay as they were."""
    from django.db import connections

    block = 1 << 20  # far from the network: only these rows are in it
    table = "ovcore_bond_tunnel_blocks"

    def rows():
        with connection.cursor() as cursor:
            cursor.execute("SELECT count(*) FILTER (WHERE xact <> 0), sum(stored), sum(odd) FROM " + table +
                           " WHERE block = %s", [block])
            return cursor.fetchone()

    with connections["shared"].cursor() as cursor:
        cursor.execute("INSERT INTO " + table + " (block, xact, stored, odd)"
                       " SELECT %s, -g, 1 - 2 * (g %% 2), 0 FROM generate_series(1, %s) g", [block, committed])
    try:
        with override_settings(TUNNEL_NETWORK=WIDE):
            assert Bond.get_next_tunnel_subnet() == pair(DENSE)
        assert rows() == (0 if folded else committed, 0, 0)
    finally:
        with connections["shared"].cursor() as cursor:
            cursor.execute("DELETE FROM " + table + " WHERE block = %s", [block])


def test_search_statements_do_not_grow_with_full_blocks():
    """Full blocks are skipped by their counts, not walked: one more full
    block below the gap costs no further statement."""
    from seeding import seed

    seen = []
    with override_settings(TUNNEL_NETWORK=WIDE):
        template = factories.bond(tunnel_subnet=pair(0)).pk
        with connection.cursor() as cursor:
            seed(cursor, template, 1, 3 * 1024 - 1, WIDE)
            seed(cursor, template, WIDE.num_addresses // 2 - 1, 1, WIDE)
        # The counts table is looked up once per connection.
        assert Bond.get_next_tunnel_subnet() == pair(3 * 1024)
        cache_clear()
        for freed in (1024 + 5, 2 * 1024 + 5):
            with connection.cursor() as cursor:
                cursor.execute("DELETE FROM ovcore_bond WHERE tunnel_subnet = %s", [pair(freed)])
            with CaptureQueriesContext(connection) as queries:
                assert Bond.get_next_tunnel_subnet() == pair(freed)
            seen.append(len(queries))
            cache_clear()
            with connection.cursor() as cursor:
                seed(cursor, template, freed, 1, WIDE)
    assert seen[0] == seen[1]


def test_exhaustion_leaves_the_lock_free_and_the_list_unchanged(net24, store):
    store("10.0.0.0", "10.0.0.254")
    listed = ["10.0.0.%d/31" % n for n in range(2, 254, 2)]
    reserve(listed)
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
    ] + [
        # Entries Python's ipaddress would not read are not read here either.
        (["10.0.0.8/31", entry], None, ValueError)
        for entry in ["010.0.0.8/31", "10.0.0.256/31", "10.0.0/31", "10.0.0.8.1/31", "10.0.0.8/33", "10.0.0.8/",
                      " 10.0.0.8/31", "10.0.0.0x8/31"]
    ],
)
def test_errors_pass_on_after_the_lock_is_released(net24, store, listed, stored_sql, error):
    store("10.0.0.4")
    if listed:
        reserve(listed)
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


@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("network, preset", [("10.0.0.0/24", []), ("10.0.0.0/25", ["10.0.0.126"])],
                         ids=["climb", "first-fit"])
def test_processes_rolling_back_leave_no_pair_behind(network, preset):
    """Every third transaction of each worker is rolled back after its row
    is written: no committed bond fails on the unique subnet (a worker would
    fail), none shares a pair, and the next allocation leaves no rolled-back
    pair on the list."""
    agg = factories.aggregator()
    for subnet in preset:
        factories.bond(aggregator_=agg, tunnel_subnet=subnet)
    start_at = time.time() + 4
    procs = [spawn.start("workers.allocation:allocate_and_store", network, EACH, agg.pk, start_at, n, 3)
             for n in range(PROCESSES)]
    committed = [subnet for p in procs for subnet in spawn.result(p, timeout=120)]
    assert len(committed) == PROCESSES * EACH * 2 // 3 == len(set(committed))
    assert set(Bond.objects.values_list("tunnel_subnet", flat=True)) == set(committed) | set(preset)
    with override_settings(TUNNEL_NETWORK=ipaddress.ip_network(network)):
        following = Bond.get_next_tunnel_subnet()
    assert get_cache(KEY) == [following + "/31"]


@pytest.mark.django_db(transaction=True)
def test_the_counts_table_stays_small_without_searches():
    """Every writing transaction adds rows of its own to the counts table;
    ordinary allocations, which never search, fold them too."""
    from django.db import transaction

    from seeding import seed

    with override_settings(TUNNEL_NETWORK=WIDE):
        template = factories.bond(tunnel_subnet=pair(0)).pk
        # Bonds below the network, each moved onto its allocated pair by a
        # transaction of its own (two rows each: one block loses a subnet,
        # another gains one).
        below = ipaddress.ip_network("9.0.0.0/20")
        with connection.cursor() as cursor:
            seed(cursor, template, 0, 1000, below)
        for _ in range(1000):
            with transaction.atomic():
                subnet = Bond.get_next_tunnel_subnet()
                with connection.cursor() as cursor:
                    cursor.execute("UPDATE ovcore_bond SET tunnel_subnet = %s WHERE id = (SELECT min(id) FROM"
                                   " ovcore_bond WHERE tunnel_subnet << %s)", [subnet, str(below)])
    with connection.cursor() as cursor:
        cursor.execute("SELECT count(*), count(DISTINCT block) FROM ovcore_bond_tunnel_blocks")
        rows, blocks = cursor.fetchone()
    assert Bond.objects.count() == 1001
    assert rows - blocks <= 200


@pytest.mark.django_db(transaction=True)
def test_a_search_works_after_the_counts_table_is_dropped_and_created_again(wide):
    """A migration may drop the counts table or create it again while the
    server runs: a connection that saw it searches on, without it and then
    with it again."""
    import importlib

    blocks = importlib.import_module("ovcore.migrations.0006_bond_tunnel_blocks")
    found = []
    for sql in (None, blocks.BACKWARD, blocks.FORWARD):
        if sql:
            with connection.cursor() as cursor:
                cursor.execute(sql)
        cache_clear()
        with override_settings(TUNNEL_NETWORK=WIDE):
            found.append(Bond.get_next_tunnel_subnet())
    assert found == [pair(DENSE)] * 3
