"""The bonder's configuration documents v1 and v2 and their wrapper."""
import json
from unittest import mock

import pytest
from django.apps import apps
from dynamic_routing.models import BonderProtocol

import factories
from ovnode.models.bonder import Bonder
from ovnode.models.node import Node

pytestmark = pytest.mark.django_db

Bond = apps.get_model("ovcore", "Bond")
EthernetInterface = apps.get_model("ovcore", "EthernetInterface")
BIRD_TEXT = "router id 100.64.0.6;\n"


@pytest.fixture
def bond_documents():
    """The bond's own documents replaced by recorders: each returns a fresh
    marker of the version and the bond it was built for."""
    calls = []

    def builder(version):
        def build(self, *args, **kwargs):
            calls.append((version, self.pk, args, kwargs))
            return {"bond_document": version, "id": self.pk}
        return build

    with mock.patch.object(Bond, "get_config_dict_v1", builder("v1"), create=True), \
            mock.patch.object(Bond, "get_config_dict_v2", builder("v2"), create=True), \
            mock.patch.object(Bonder, "bird_configuration", BIRD_TEXT, create=True):
        yield calls


def fresh(bonder):
    return Bonder.objects.get(pk=bonder.pk)


def base_part(bonder, version, expand_related=True):
    return getattr(Node, "get_config_dict_" + version)(bonder, expand_related)


def test_missing_bond_reads_as_the_bond_models_error():
    with pytest.raises(Bond.DoesNotExist):
        fresh(factories.bonder()).bond


@pytest.mark.parametrize("version", ["v1", "v2"])
def test_without_bond(bond_documents, version):
    b = fresh(factories.bonder())
    doc = getattr(b, "get_config_dict_" + version)()
    wrapper_keys = ["type", "role", "bonder"] if version == "v1" else ["type", "bonder"]
    assert list(doc.items()) == [(k, doc[k]) for k in wrapper_keys] + [
        ("bond", None), ("qos_profile", None), ("classification_profile", None)]
    assert doc["type"] == "bonder" and doc.get("role", "bonder") == "bonder"
    part = doc["bonder"]
    assert part["hostname"] is None
    assert bond_documents == []
    if version == "v1":
        assert list(part.items()) == list(base_part(b, "v1").items()) + [("hostname", None)]
    else:
        assert list(part)[-7:] == ["hostname", "vxlan_interfaces", "bridge_interfaces", "ethernet_interfaces",
                                   "vlan_interfaces", "netfilter_rules", "nftable_rules"]
        assert "bird_configuration" not in part and "ip_rules" not in part


@pytest.mark.parametrize("version", ["v1", "v2"])
@pytest.mark.parametrize("qos, classification", [(False, False), (False, True), (True, False), (True, True)])
def test_wrapper_embeds_related_documents_of_its_version(bond_documents, version, qos, classification):
    qos_profile = apps.get_model("ovqos", "Profile").objects.create(name="q") if qos else None
    cls_profile = apps.get_model("classify", "ClassificationProfile").objects.create(name="c") if classification \
        else None
    bond = factories.bond(qos_profile=qos_profile, classification_profile=cls_profile)
    doc = getattr(fresh(bond.bonder), "get_config_dict_" + version)()
    assert doc["bond"] == {"bond_document": version, "id": bond.pk}
    assert bond_documents == [(version, bond.pk, (), {})]
    builder = "get_config_dict_" + version
    assert doc["qos_profile"] == (getattr(qos_profile, builder)() if qos else None)
    assert doc["classification_profile"] == (getattr(cls_profile, builder)() if classification else None)
    assert list(doc)[-3:] == ["bond", "qos_profile", "classification_profile"]


def test_v1_node_part(bond_documents):
    space = factories.space(key="east")
    b = fresh(factories.bond(space=space, bonder_=factories.bonder(name="b12")).bonder)
    part = b.get_config_dict_v1(expand_related=False)
    assert list(part.items()) == list(base_part(b, "v1", False).items()) + [("hostname", "east-b12")]
    assert "type" in part and "role" not in part and "bond" not in part
    assert b.hostname == b.generate_hostname("east-b12")
    assert bond_documents == []


@pytest.mark.parametrize("expand, wrapped", [(0, False), ("", False), (None, False), (1, True), ("x", True)])
@pytest.mark.parametrize("version", ["v1", "v2"])
def test_expand_related_is_taken_for_its_truth(bond_documents, version, expand, wrapped):
    b = fresh(factories.bonder())
    build = getattr(b, "get_config_dict_" + version)
    for doc in (build(expand), build(expand_related=expand)):
        assert ("bonder" in doc) is wrapped
        assert ("hostname" in doc) is not wrapped


@pytest.mark.parametrize("call", [
    lambda b: b.get_config_dict_v1(True, False),
    lambda b: b.get_config_dict_v2(True, expand_related=True),
    lambda b: b.get_config_dict_v2(expand=True),
])
def test_wrong_arguments_are_refused(call):
    with pytest.raises(TypeError):
        call(factories.bonder())


def test_unsaved_bond_counts_as_the_bond(bond_documents):
    b = fresh(factories.bonder(name="b7"))
    bond = Bond(bonder=b, aggregator=factories.aggregator(), space=factories.space(key="west"),
                tunnel_subnet="100.64.9.0")
    assert b.bond is bond
    v1 = b.get_config_dict_v1()
    v2 = b.get_config_dict_v2()
    assert v1["bonder"]["hostname"] == v2["bonder"]["hostname"] == "west-b7"
    assert v1["bond"] == {"bond_document": "v1", "id": None}
    assert v2["bond"] == {"bond_document": "v2", "id": None}
    assert "bird_configuration" not in v2["bonder"] and "ip_rules" not in v2["bonder"]


def test_v2_node_part_of_a_stored_bond(bond_documents):
    bond = factories.bond(tunnel_subnet="100.64.0.6")
    b = fresh(bond.bonder)
    part = b.get_config_dict_v2(False)
    base = list(base_part(b, "v2", False))
    assert list(part)[:len(base)] == base
    assert list(part)[len(base):] == ["hostname", "bird_configuration", "ip_rules", "vxlan_interfaces",
                                      "bridge_interfaces", "ethernet_interfaces", "vlan_interfaces",
                                      "netfilter_rules", "nftable_rules"]
    assert part["bird_configuration"] == BIRD_TEXT
    assert [list(rule.items()) for rule in part["ip_rules"]] == [
        [("priority", 900), ("from", "100.64.0.6"), ("to", "100.64.0.7"), ("iif", None), ("table", 2000)]]
    assert json.loads(json.dumps(b.get_config_dict_v2())) == b.get_config_dict_v2()


@pytest.mark.parametrize("subnet", ["not-an-address", "", None, "2001:db8::6"])
def test_unusable_tunnel_subnet_fails_the_document(bond_documents, subnet):
    b = fresh(factories.bond().bonder)
    b.bond.tunnel_subnet = subnet
    with pytest.raises(ValueError):
        b.get_config_dict_v2()


@pytest.fixture
def interfaces():
    """A bonder with, in relation order, Ethernet eth0, VXLAN vx1, bridge
    br0, VLAN eth0.100 and a row of no known kind."""
    b = factories.bonder()
    Interface = apps.get_model("ovcore", "Interface")
    eth0 = EthernetInterface.objects.create(node=b, ifname="eth0")
    vx1 = apps.get_model("ovcore", "VXLANInterface").objects.create(node=b, ifname="vx1", vni=10)
    br0 = apps.get_model("ovcore", "BridgeInterface").objects.create(node=b, ifname="br0")
    vlan = apps.get_model("ovcore", "VLANInterface").objects.create(node=b, ifname="eth0.100", vlan_tag=100,
                                                                    ethernet_interface=eth0)
    Interface.objects.create(node=b, ifname="odd0")
    return fresh(b), eth0, vx1, br0, vlan


def test_interfaces_by_kind_with_fake_ethernet_records(bond_documents, interfaces):
    b, eth0, vx1, br0, vlan = interfaces
    ethernet_rows = EthernetInterface.objects.count()
    part = b.get_config_dict_v2(False)

    def rec(record):
        return dict(record, master=None)

    def fake(child):
        return rec(EthernetInterface(id=child.id, node=child.node, space=child.space,
                                     ifname=child.ifname).get_config_dict_v2(mock=True))

    assert part["vxlan_interfaces"] == [rec(vx1.get_config_dict_v2())]
    assert part["bridge_interfaces"] == [rec(br0.get_config_dict_v2())]
    assert part["vlan_interfaces"] == [rec(vlan.get_config_dict_v2())]
    assert part["ethernet_interfaces"] == [rec(eth0.get_config_dict_v2()), fake(vx1), fake(br0)]
    assert [r["mock"] for r in part["ethernet_interfaces"]] == [False, True, True]
    assert [r["id"] for r in part["ethernet_interfaces"]] == [eth0.id, vx1.id, br0.id]
    for kind in ("vxlan", "bridge", "vlan", "ethernet"):
        assert all(list(r)[-1] == "master" for r in part[kind + "_interfaces"])
    assert EthernetInterface.objects.count() == ethernet_rows
    assert b.get_config_dict_v2(False) == part


def test_masters_given_by_interface_records_are_cleared(bond_documents, interfaces):
    b = interfaces[0]
    original = EthernetInterface.get_config_dict_v2

    def with_master(self, *args, **kwargs):
        return dict(master="br0", **original(self, *args, **kwargs))

    with mock.patch.object(EthernetInterface, "get_config_dict_v2", with_master):
        records = b.get_config_dict_v2(False)["ethernet_interfaces"]
    assert [list(r)[0] for r in records] == ["master"] * 3
    assert [r["master"] for r in records] == [None] * 3


def test_interface_errors_other_than_missing_kind_propagate(bond_documents, interfaces):
    b = interfaces[0]
    with mock.patch.object(EthernetInterface, "get_config_dict_v2", side_effect=LookupError("broken")):
        with pytest.raises(LookupError, match="broken"):
            b.get_config_dict_v2()


def test_with_legs_services_and_private_wan(bond_documents):
    space = factories.space(key="north")
    space.private_wan.enabled = True
    space.private_wan.save()
    bond = factories.bond(space=space, bonder_=factories.bonder(name="site1"), tunnel_subnet="100.64.4.0")
    factories.leg(bond)
    factories.leg(bond, link_mode="active", tunnel_bypass_enabled=True)
    apps.get_model("ovcore", "DNSCacheService").objects.create(bond=bond)
    BonderProtocol.objects.create(bonder=bond.bonder, protocol="bgp", table_id=1, private_wan=True,
                                  settings={"local": {"asn": 65000}, "neighbor": {"asn": 65001, "ip": "10.0.0.1"}})
    b = fresh(bond.bonder)
    v1, v2 = b.get_config_dict_v1(), b.get_config_dict_v2()
    assert (v1["bond"], v2["bond"]) == ({"bond_document": "v1", "id": bond.pk}, {"bond_document": "v2", "id": bond.pk})
    assert v1["bonder"]["hostname"] == v2["bonder"]["hostname"] == "north-site1"
    assert v2["bonder"]["ip_rules"][0]["to"] == "100.64.4.1"
    assert [r["rule"] for r in v2["bonder"]["nftable_rules"]] == ["tcp dport 179 accept"]


@pytest.mark.parametrize("with_parts", [False, True], ids=["bare-bond", "legs-services-private-wan"])
def test_embeds_the_bonds_own_documents(with_parts):
    space = factories.space(key="south")
    bond = factories.bond(space=space, bonder_=factories.bonder(name="site2"),
                          classification_profile=factories.classification_profile())
    if with_parts:
        factories.private_wan(space, enabled=True, mode=space.private_wan.mode)
        factories.interface_leg(bond, addressings=("dhcp", "static"))
        factories.mobilebroadband_leg(bond)
        ip = factories.connected_ip(bond)
        apps.get_model("ovcore", "DnsmasqService").objects.create(connectedip=ip)
        apps.get_model("ovcore", "DNSCacheService").objects.create(bond=bond)
    b = fresh(bond.bonder)
    with mock.patch.object(Bonder, "bird_configuration", BIRD_TEXT, create=True):
        v1, v2 = b.get_config_dict_v1(), b.get_config_dict_v2()
    stored = Bond.objects.get(pk=bond.pk)
    assert v1["bond"] == stored.get_config_dict_v1()
    assert v2["bond"] == stored.get_config_dict_v2() != stored.get_config_dict_v2(for_aggregator=True)
    assert v2["classification_profile"] == bond.classification_profile.get_config_dict_v2()
    assert json.loads(json.dumps(v2)) == v2
