"""Legs by kind and their addressing."""
import pytest

from ovcore.models import (
    AutoIPv6Addressing,
    DHCPAddressing,
    EthernetInterface,
    InterfaceLeg,
    Leg,
    LegStatus,
    MobileBroadbandLeg,
    StaticAddressing,
)

import factories

pytestmark = pytest.mark.django_db


def test_legs_come_back_as_their_kind_with_addressing():
    node = factories.bonder(name="b")
    bond = factories.bond(bonder_=node)
    eth = EthernetInterface.objects.create(node=node, ifname="eth0", mtu=1500)
    leg = InterfaceLeg.objects.create(bond=bond, interface=eth)
    DHCPAddressing.objects.create(leg=leg)
    AutoIPv6Addressing.objects.create(leg=leg)
    mobile = MobileBroadbandLeg.objects.create(bond=bond, link_mode="idle")
    kinds = [type(x) for x in Leg.objects.select_subclasses()]
    assert kinds == [InterfaceLeg, MobileBroadbandLeg]
    assert Leg.objects.get(pk=mobile.pk).subclass == mobile
    base = Leg.objects.prefetch_related(
        "interfaceleg__addressing__autoipv6addressing", "interfaceleg__addressing__dhcpaddressing",
        "interfaceleg__addressing__staticaddressing", "interfaceleg__addressing__pppoeaddressing",
        "mobilebroadbandleg").get(pk=leg.pk)
    assert [a.subclass.type for a in base.interfaceleg.addressing.all()] == ["dhcp", "autoipv6"]
    config = leg.get_config_dict_v2()
    assert (config["ifname"], config["mtu"]) == ("eth0", 1500)
    assert [a["type"] for a in config["addressing"]] == ["dhcp", "autoipv6"]
    assert not StaticAddressing.objects.exists()


@pytest.mark.parametrize("agg,bonder,state", [
    ("up", "up", "up"),
    ("up", "testing", "testing"),
    ("down", "testing", "down"),
    ("up", None, "unknown"),
])
def test_overall_state(agg, bonder, state):
    leg = Leg(aggregator_status=LegStatus(state=agg) if agg else None,
              bonder_status=LegStatus(state=bonder) if bonder else None)
    assert leg.overall_state == state
    assert leg.is_up() == (state == "up")
