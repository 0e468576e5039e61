"""Interface kinds, their names and their records."""
import ipaddress

import pytest
from django.core.exceptions import ObjectDoesNotExist, ValidationError

from ovcore.models import (
    BridgeInterface,
    EthernetInterface,
    Interface,
    SpaceVLANInterface,
    VLANInterface,
    VXLANEndpoint,
    VXLANInterface,
)
from ovcore.models.meshplan import SpaceRoutingGroupVLANAssignment
from ovcore.validators import validate_ifname

import factories


@pytest.fixture
def node(db):
    return factories.aggregator(name="agg1")


@pytest.fixture
def trunk(node):
    return EthernetInterface.objects.create(node=node, ifname="eth1", managed_trunk_interface=True)


@pytest.mark.parametrize("name,ok", [
    ("eth0", True),
    ("eth1.100", True),
    ("msh-abcdefg-int", True),
    ("wg_mesh", True),
    ("a" * 16, False),
    ("eth 0", False),
    ("eth0/1", False),
    ("eth0:1", False),
    ('eth0"', False),
    ("eth0\n", False),
    ("-eth0", False),
    (".", False),
    ("", False),
])
def test_interface_names_keep_to_the_kernel_set(name, ok):
    if ok:
        validate_ifname(name)
    else:
        with pytest.raises(ValidationError):
            validate_ifname(name)


@pytest.mark.django_db
def test_kinds_are_reached_from_the_base_row(node, trunk):
    vlan = VLANInterface.objects.create(node=node, ifname="eth1.7", vlan_tag=7, ethernet_interface=trunk)
    bridge = BridgeInterface.objects.create(node=node, ifname="br0")
    rows = {i.ifname: i for i in node.interfaces.all()}
    assert type(rows["eth1"].subclass) is EthernetInterface
    assert rows["eth1.7"].subclass == vlan
    assert rows["br0"].subclass == bridge
    with pytest.raises(ObjectDoesNotExist):
        rows["br0"].vlaninterface
    assert VLANInterface.ifname_exists(node, "eth1.7")
    assert not EthernetInterface.ifname_exists(node, "eth1.7")
    # The prefetch paths the configuration loaders use all resolve.
    list(Interface.objects.prefetch_related(
        "ethernetinterface", "vxlaninterface", "vlaninterface__ethernetinterface", "bridgeinterface",
        "spacevlaninterface", "space"))
    assert rows["eth1.7"].get_config_dict_v2(for_aggregator=True)["parent"] == "eth1"


@pytest.mark.django_db
def test_one_managed_trunk_per_node(node, trunk):
    second = EthernetInterface(node=node, ifname="eth2", managed_trunk_interface=True)
    with pytest.raises(ValidationError):
        second.clean()
    trunk.clean()


@pytest.mark.django_db
def test_space_vlan_interface_names_itself_and_keeps_addresses(node, trunk):
    space = factories.space(name="s", key="s")
    assignment = SpaceRoutingGroupVLANAssignment.objects.create(
        mesh_plan=space.private_wan, routing_group=node.routing_group, vlan_id=100)
    svi = SpaceVLANInterface(node=node, aggregator=node, space_routing_group_vlan_assignment=assignment,
                             space=space, ethernet_interface=trunk, vlan_tag=100,
                             space_ipv4_address=ipaddress.ip_interface("10.0.0.2/24"),
                             ipv4_gateway_address=ipaddress.ip_address("10.0.0.1"),
                             ip_addresses=[ipaddress.ip_interface("10.0.0.9/24"),
                                           ipaddress.ip_interface("2001:db8::9/64")])
    svi.clean()
    svi.save()
    stored = SpaceVLANInterface.objects.get(pk=svi.pk)
    assert stored.ifname == "eth1.100"
    assert stored.space_ipv4_address.ip == ipaddress.ip_address("10.0.0.2")
    assert stored.ipv4_gateway_address == ipaddress.ip_address("10.0.0.1")
    assert [a.version for a in stored.ip_addresses] == [4, 6]
    assert stored.get_config_dict_v2(for_aggregator=True)["space"] == space.id


@pytest.mark.django_db
@pytest.mark.parametrize("field,value", [
    ("space_ipv4_address", ipaddress.ip_interface("2001:db8::2/64")),
    ("ipv6_gateway_address", ipaddress.ip_address("10.0.0.1")),
    ("ipv6_gateway_address", "fe80::1%eth0"),
    ("ifname", "eth1.100;x"),
])
def test_space_vlan_interface_refuses_bad_values(node, trunk, field, value):
    svi = SpaceVLANInterface(node=node, ethernet_interface=trunk, vlan_tag=100, **{field: value})
    with pytest.raises(ValidationError) as e:
        svi.clean()
    assert field in e.value.error_dict


def test_unsaved_vxlan_record_echoes_what_it_was_given():
    endpoint = VXLANEndpoint(address=ipaddress.ip_address("240.0.0.2"), port=4790, vni=10)
    vxlan = VXLANInterface(id=-1, ifname="msh-s-int", mtu=1450, vni=10, space_id=3, port=4790,
                           endpoints=[endpoint], ip_addresses=[ipaddress.ip_interface("240.0.0.1/24")])
    record = vxlan.get_config_dict_v2()
    assert record["space"] == 3
    assert record["endpoints"] == [{"address": "240.0.0.2", "port": 4790, "vni": 10}]
    assert record["ip_addresses"] == ["240.0.0.1/24"]
    assert (record["vni"], record["port"], record["mtu"], record["ifname"]) == (10, 4790, 1450, "msh-s-int")


@pytest.mark.django_db
def test_array_elements_are_validated_one_by_one(node, trunk):
    svi = SpaceVLANInterface(node=node, ethernet_interface=trunk, vlan_tag=5, ifname="eth1.5",
                             ip_addresses=["10.0.0.1/24", "fe80::1%eth0/64"])
    with pytest.raises(ValidationError) as e:
        svi.full_clean(exclude=["space"])
    assert "ip_addresses" in e.value.error_dict
