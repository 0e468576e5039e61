"""The legacy link record list of an aggregator."""
import collections
from ipaddress import ip_address
from unittest import mock

import pytest

import factories
from ovcore.models.leg import LegStatus

pytestmark = pytest.mark.django_db

KEYS = ["name", "id", "gateway", "livein", "liveout", "totalin", "totalout", "downloadspeed", "uploadspeed",
        "state", "category"]
MBIT = 1000000


def status(state="up", ip="100.64.0.1", tx=0.0, rx=0.0):
    return LegStatus.objects.create(state=state, connected_tunnel_ip=ip, tx_rate=tx, rx_rate=rx)


def leg(bond, agg_side=None, bonder_side=None, down=10, up=5, failover=False):
    return factories.leg(bond, aggregator_status=agg_side, bonder_status=bonder_side, down_speed=down, up_speed=up,
                         failover=failover)


def bond_on(agg, download=0.0, upload=0.0):
    bond = factories.bond(factories.aggregator(), current_aggregator=agg)
    bond.bond_status.download_rate, bond.bond_status.upload_rate = download, upload
    bond.bond_status.save()
    return bond


def aggregator_record(agg, livein=0, liveout=0):
    return {"name": "Link1", "id": agg.id, "gateway": agg.ip, "livein": livein, "liveout": liveout,
            "totalin": "0", "totalout": "0", "downloadspeed": "100000", "uploadspeed": "100000",
            "state": "1", "category": "0"}


@pytest.fixture
def agg():
    return factories.aggregator()


def test_aggregator_without_bonds(agg):
    records = agg.get_lv_records("aggregator")
    assert isinstance(records, collections.deque)
    assert list(records) == [aggregator_record(agg)]
    assert list(records[0]) == KEYS


def test_records_of_legs_and_bonds(agg):
    first = bond_on(agg, download=3 * MBIT, upload=1 * MBIT)
    host = first.bonder.hostname
    a = leg(first, status("up", "100.64.0.1", tx=2 * MBIT, rx=4 * MBIT), status("down"), down=10, up=5)
    # without its bonder-side row the leg is not reported and takes no index
    leg(first, status("up"), None, down=1000, up=1000)
    b = leg(first, status("down", "100.64.0.3", tx=1 * MBIT, rx=1 * MBIT), status("testing"), down=20, up=7)
    # a failover leg is reported and counted in the rates, not in the speeds
    c = leg(first, status("down", "100.64.0.4", tx=1 * MBIT, rx=2 * MBIT), status("down"), down=50, up=50,
            failover=True)
    # a bond without reported legs yields nothing and adds nothing
    silent = bond_on(agg, download=100 * MBIT, upload=100 * MBIT)
    leg(silent, None, status("up"))
    # a bond running elsewhere is not listed
    leg(bond_on(factories.aggregator()), status(), status())

    records = list(agg.get_lv_records("aggregator"))
    assert records == [
        aggregator_record(agg, livein=(4 + 1 + 2 + 3), liveout=(2 + 1 + 1 + 1)),
        {"name": host + "0", "id": a.id, "gateway": ip_address("100.64.0.1"), "livein": 2,
         "liveout": 4, "totalin": "0", "totalout": "0", "downloadspeed": 10, "uploadspeed": 5, "state": "1",
         "category": "1"},
        {"name": host + "1", "id": b.id, "gateway": ip_address("100.64.0.3"), "livein": 1,
         "liveout": 1, "totalin": "0", "totalout": "0", "downloadspeed": 20, "uploadspeed": 7, "state": "0",
         "category": "1"},
        {"name": host + "2", "id": c.id, "gateway": ip_address("100.64.0.4"), "livein": 1,
         "liveout": 2, "totalin": "0", "totalout": "0", "downloadspeed": 50, "uploadspeed": 50, "state": "0",
         "category": "1"},
        {"name": "t-" + host, "id": first.id, "gateway": "0", "livein": 3, "liveout": 1, "totalin": "0",
         "totalout": "0", "downloadspeed": 30, "uploadspeed": 12, "state": "1", "category": "2"},
    ]
    assert all(list(r) == KEYS for r in records)


@pytest.mark.parametrize(
    "reporter, bonder_state, aggregator_state, expected",
    [
        ("bonder", "testing", "down", "1"),
        ("aggregator", "testing", "down", "0"),
        ("anything", "up", "unknown", "0"),
        ("aggregator", "down", "up", "1"),
        ("bonder", "down", "up", "0"),
    ],
)
def test_state_is_seen_from_the_reporter(agg, reporter, bonder_state, aggregator_state, expected):
    bond = bond_on(agg)
    leg(bond, status(aggregator_state, tx=MBIT, rx=2 * MBIT), status(bonder_state, tx=7 * MBIT, rx=7 * MBIT))
    _, leg_record, bond_record = agg.get_lv_records(reporter=reporter)
    assert (leg_record["state"], bond_record["state"]) == (expected, expected)
    # address and rates come from the aggregator side either way
    assert (leg_record["livein"], leg_record["liveout"]) == (1, 2)


def test_bonds_and_legs_in_id_order(agg):
    bonds = [bond_on(agg) for _ in range(2)]
    legs = {b.pk: [leg(b, status(), status()) for _ in range(2)] for b in reversed(bonds)}
    records = list(agg.get_lv_records("bonder"))
    assert [r["id"] for r in records[1:5]] == [l.id for b in bonds for l in legs[b.pk]]
    assert [r["id"] for r in records[5:]] == [b.id for b in bonds]


def test_legs_without_speed_add_nothing_to_the_bond_speeds(agg):
    bond = bond_on(agg)
    leg(bond, status(), status(), down=None, up=None)
    leg(bond, status(), status(), down=8, up=4)
    records = list(agg.get_lv_records("bonder"))
    assert (records[1]["downloadspeed"], records[1]["uploadspeed"]) == (None, None)
    assert (records[-1]["downloadspeed"], records[-1]["uploadspeed"]) == (8, 4)


def test_rates_go_through_the_shared_rounding(agg):
    bond = bond_on(agg, download=5.0, upload=6.0)
    leg(bond, status(tx=1.0, rx=2.0), status())
    with mock.patch("ovnode.models.aggregator.round_to_mbps", side_effect=lambda rate: ("r", rate)):
        records = list(agg.get_lv_records("bonder"))
    assert (records[0]["livein"], records[0]["liveout"]) == (("r", 7.0), ("r", 7.0))
    assert (records[1]["livein"], records[1]["liveout"]) == (("r", 1.0), ("r", 2.0))
    assert (records[2]["livein"], records[2]["liveout"]) == (("r", 5.0), ("r", 6.0))


def test_reporter_is_required(agg):
    with pytest.raises(TypeError):
        agg.get_lv_records()
