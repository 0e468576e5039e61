"""The bond's traffic-management settings that speed tests ask for."""
from unittest import mock

import pytest
from django.core.exceptions import ObjectDoesNotExist

import factories
from ovcore.models.bond import Bond

pytestmark = pytest.mark.django_db

Leg = factories.model("ovcore.Leg")
LegStatus = factories.model("ovcore.LegStatus")


def with_state(leg, agg_state, bonder_state):
    leg.aggregator_status = LegStatus.objects.create(state=agg_state)
    leg.bonder_status = LegStatus.objects.create(state=bonder_state)
    leg.save()
    return leg


@pytest.fixture
def tuned_bond():
    """A bond running on its secondary aggregator, with every value away from
    its default where that shows a mix-up, and legs up and down."""
    primary = factories.aggregator(tcp_congestion_control_algorithm="westwood")
    secondary = factories.aggregator(tcp_congestion_control_algorithm="reno")
    b = factories.bond(
        aggregator_=primary, secondary_aggregator=secondary, current_aggregator=secondary,
        bonder_=factories.bonder(tcp_congestion_control_algorithm="htcp"),
        qos_profile=factories.qos_profile(name="gold"), balancing="flowlet", flowlet_delta=0, reorder_max_hold=30,
        automatic_reorder_max_hold=False, send_jitter_buffer=True, compression=False, clamp_tcp=False,
        tunnel_security="none", bridge_enabled=True, bridge_concurrency=7, batched_leg_tx=True,
    )
    eth = factories.ethernet_interface(b.bonder, ifname="eth7", mtu=1492)
    legs = [
        with_state(factories.leg(b, interface=eth, up_speed=10, down_speed=50, failover=False), "up", "up"),
        with_state(factories.leg(b, up_speed=1, down_speed=2, failover=True), "up", "up"),
        with_state(factories.leg(b, interface=eth), "up", "down"),
        with_state(factories.interface_leg(b, interface=eth, up_speed=3, down_speed=4), "up", "up"),
    ]
    return b, legs


def test_reports_stored_values_labels_and_up_legs_in_order(tuned_bond):
    b, legs = tuned_bond
    config = Bond.objects.get(pk=b.pk).get_traffic_management_config()
    assert list(config.items()) == [
        ("batched_leg_tx", True),
        ("balancing", "flowlet"),
        ("flowlet_delta", 0),
        ("reorder_max_hold", 30),
        ("automatic_reorder_max_hold", False),
        ("send_jitter_buffer", True),
        ("compression", False),
        ("qos_profile", "gold"),
        ("clamp_tcp", False),
        ("tunnel_authenticate", False),
        ("tunnel_security", "none"),
        ("bridge_enabled", False),
        ("bridge_concurrency", 7),
        ("bridge_congestion_control_algorithm", "BBR (Recommended)"),
        ("bonder_tcp_congestion_control_algorithm", "H-TCP"),
        ("agg_tcp_congestion_control_algorithm", "Westwood+"),
        ("legs", [
            {"id": legs[0].id, "interface": "eth7", "interface_mtu": 1492, "up_speed": 10, "down_speed": 50,
             "failover": False},
            {"id": legs[1].id, "interface": None, "interface_mtu": None, "up_speed": 1, "down_speed": 2,
             "failover": True},
            {"id": legs[3].id, "interface": "eth7", "interface_mtu": 1492, "up_speed": 3, "down_speed": 4,
             "failover": False},
        ]),
    ]
    assert [list(leg) for leg in config["legs"]] == [
        ["id", "interface", "interface_mtu", "up_speed", "down_speed", "failover"]] * 3


def test_bond_without_profile_or_up_legs():
    b = factories.bond(qos_profile=None)
    with_state(factories.leg(b), "down", "down")
    config = b.get_traffic_management_config()
    assert (config["qos_profile"], config["legs"], config["tunnel_authenticate"]) == (None, [], True)


@pytest.mark.parametrize("error, absent", [
    (ObjectDoesNotExist, True),
    (AttributeError, True),
    (RuntimeError, False),
])
def test_unreadable_interface(tuned_bond, error, absent):
    """A missing interface row reads as none; any other failure is the
    caller's to see, not a leg reported without its interface."""
    b, legs = tuned_bond

    def broken(leg):
        raise error("interface")

    with mock.patch.object(Leg, "interface", property(broken)):
        if not absent:
            with pytest.raises(error):
                b.get_traffic_management_config()
            return
        records = b.get_traffic_management_config()["legs"]
    assert [(r["id"], r["interface"], r["interface_mtu"], r["up_speed"]) for r in records] == [
        (legs[0].id, None, None, 10), (legs[1].id, None, None, 1), (legs[3].id, None, None, 3)]


def test_failing_leg_state_propagates(tuned_bond):
    b, _ = tuned_bond
    with mock.patch.object(Leg, "is_up", side_effect=RuntimeError("state")):
        with pytest.raises(RuntimeError, match="state"):
            b.get_traffic_management_config()
