"""The managed-mesh WireGuard link addresses, peers and interface records."""
import ipaddress

import pytest

import factories
from ovnode.models import aggregator as module

pytestmark = pytest.mark.django_db

Aggregator = module.Aggregator
KEY = {n: "%s%02d=" % ("YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXphYmNkZ", n) for n in range(100)}


def settings(within, between):
    s = factories.model("ovsettings.Settings").get()
    type(s).objects.filter(pk=s.pk).update(private_wan_encrypt_within_routing_groups=within,
                                           private_wan_encrypt_between_routing_groups=between)


def mesh_space(enabled=True, mode="managed_mesh"):
    space = factories.space()
    factories.private_wan(space, enabled=enabled, mode=mode)
    return space


def gateway(agg, space):
    Gateway = factories.model("ovcore.ManagedMeshGatewayAggregator")
    Gateway.objects.bulk_create([Gateway(mesh_plan=space.private_wan, aggregator=agg)])


def peer(agg_id, ip, key):
    return {"endpoint_ip": ip, "endpoint_port": 1999, "public_key": key,
            "allowed_ips": ["240.0.0.%d/32" % agg_id], "persistent_keepalive": "off"}


@pytest.mark.parametrize("agg_id, text", [(7, "240.0.0.7"), (300, "240.0.1.44"), (1, "240.0.0.1"),
                                          (268435455, "255.255.255.255")])
def test_link_address(agg_id, text):
    assert module.get_wireguard_ip_address(agg_id) == ipaddress.IPv4Address(text)
    assert module.get_wireguard_ip_address(agg_id=agg_id) == ipaddress.IPv4Address(text)


def test_link_address_of_a_non_number_is_the_addition_error():
    with pytest.raises(TypeError):
        module.get_wireguard_ip_address("7")


def test_peer_record_keys_in_order():
    record = module.get_wireguard_peer_configuration(12, ipaddress.IPv4Address("198.51.100.12"), KEY[12])
    assert list(record) == ["endpoint_ip", "endpoint_port", "public_key", "allowed_ips", "persistent_keepalive"]
    assert record == peer(12, "198.51.100.12", KEY[12])
    assert module.get_wireguard_peer_configuration(agg_id=3, agg_ip="198.51.100.3",
                                                   agg_wireguard_key=None)["public_key"] is None


def test_ip_interface():
    agg = Aggregator(id=7)
    assert agg.get_wireguard_ip_interface() == ipaddress.IPv4Interface("240.0.0.7/4")
    assert str(agg.get_wireguard_ip_interface().network) == "240.0.0.0/4"


@pytest.fixture
def example():
    # Auto-numbered rows of this test must not take the chosen ids.
    from django.db import connection
    with connection.cursor() as c:
        c.execute("SELECT setval(pg_get_serial_sequence('ovnode_node', 'id'), "
                  "GREATEST(1000, (SELECT COALESCE(MAX(id), 0) FROM ovnode_node)))")
    g1, g2 = factories.routing_group(), factories.routing_group()
    space = mesh_space()
    agg = factories.aggregator(id=7, routing_group_=g1, ip="198.51.100.7", wireguard_key=KEY[7])
    three = factories.aggregator(id=3, routing_group_=g1, ip="198.51.100.3", wireguard_key=KEY[3])
    twelve = factories.aggregator(id=12, routing_group_=g2, ip="198.51.100.12", wireguard_key=KEY[12])
    factories.bond(agg, space=space)
    factories.ethernet_interface(three, space=space)
    factories.aggregator_protocol(twelve, space_=mesh_space())
    return agg, three, twelve, space


@pytest.mark.parametrize("within, between, ids", [
    (True, True, [3, 12]), (True, False, [3]), (False, True, [12]), (False, False, [])])
def test_worked_example(example, within, between, ids):
    agg = example[0]
    settings(within, between)
    result = Aggregator.objects.get(pk=agg.pk).wireguard_interfaces
    if not ids:
        assert result == []
        return
    assert result == [{
        "ifname": "wg-mesh", "ip_addresses": ["240.0.0.7/4"], "mac": None, "mtu": None,
        "peers": [peer(i, "198.51.100.%d" % i, KEY[i]) for i in ids],
        "listen_port": 1999, "fw_mark": "off", "id": 999999}]
    assert list(result[0]) == ["ifname", "ip_addresses", "mac", "mtu", "peers", "listen_port", "fw_mark", "id"]


@pytest.mark.parametrize("key", [None, ""])
def test_no_key_no_interface(example, key):
    agg = example[0]
    settings(True, True)
    Aggregator.objects.filter(pk=agg.pk).update(wireguard_key=key)
    assert Aggregator.objects.get(pk=agg.pk).wireguard_interfaces == []


@pytest.mark.parametrize("enabled, mode", [(False, "managed_mesh"), (True, "with_pwan_routers")])
def test_ties_to_no_managed_mesh(enabled, mode):
    settings(True, True)
    agg = factories.aggregator(wireguard_key=KEY[1])
    other = factories.aggregator(wireguard_key=KEY[2])
    factories.ethernet_interface(agg, space=mesh_space(enabled, mode))
    factories.ethernet_interface(other, space=mesh_space())
    assert agg.wireguard_interfaces == []
    assert other.wireguard_interfaces == []


def test_gateway_row_is_a_tie():
    settings(True, True)
    agg = factories.aggregator(wireguard_key=KEY[1], ip="198.51.100.21")
    other = factories.aggregator(wireguard_key=KEY[2], ip="198.51.100.22")
    gateway(agg, mesh_space())
    factories.ethernet_interface(other, space=mesh_space())
    [record] = agg.wireguard_interfaces
    assert [p["public_key"] for p in record["peers"]] == [KEY[2]]
    assert record["peers"][0]["endpoint_ip"] == "198.51.100.22"
    assert [p["public_key"] for p in other.wireguard_interfaces[0]["peers"]] == [KEY[1]]


def test_peer_with_many_ties_once_and_peer_without_key_left_out():
    settings(True, True)
    space = mesh_space()
    agg = factories.aggregator(wireguard_key=KEY[1])
    many = factories.aggregator(wireguard_key=KEY[2])
    keyless = factories.aggregator()
    Aggregator.objects.filter(pk=keyless.pk).update(wireguard_key=None)
    factories.ethernet_interface(agg, space=space)
    factories.bond(many, space=space)
    factories.ethernet_interface(many, space=space)
    factories.ethernet_interface(many, space=space)
    factories.aggregator_protocol(many, space_=space)
    factories.ethernet_interface(keyless, space=space)
    [record] = agg.wireguard_interfaces
    assert [p["public_key"] for p in record["peers"]] == [KEY[2]]


def test_secondary_bond_is_a_tie():
    settings(True, True)
    space = mesh_space()
    agg = factories.aggregator(wireguard_key=KEY[1])
    other = factories.aggregator(wireguard_key=KEY[2])
    factories.bond(factories.aggregator(), space=space, secondary_aggregator=agg)
    factories.ethernet_interface(other, space=space)
    assert [p["public_key"] for p in agg.wireguard_interfaces[0]["peers"]] == [KEY[2]]


def test_current_aggregator_alone_is_no_tie():
    settings(True, True)
    space = mesh_space()
    agg = factories.aggregator(wireguard_key=KEY[1])
    other = factories.aggregator(wireguard_key=KEY[2])
    factories.bond(factories.aggregator(), space=space, current_aggregator=agg)
    factories.ethernet_interface(other, space=space)
    assert agg.wireguard_interfaces == []


def test_peers_in_id_order_never_self():
    settings(True, True)
    space = mesh_space()
    agg = factories.aggregator(wireguard_key=KEY[1])
    others = [factories.aggregator(wireguard_key=KEY[10 + i]) for i in range(3)]
    for a in [agg] + others[::-1]:
        factories.ethernet_interface(a, space=space)
    peers = agg.wireguard_interfaces[0]["peers"]
    assert [p["allowed_ips"] for p in peers] == [[str(module.get_wireguard_ip_address(o.id)) + "/32"]
                                                 for o in sorted(others, key=lambda o: o.id)]
    assert KEY[1] not in [p["public_key"] for p in peers]


def test_unsaved_aggregator_has_none():
    settings(True, True)
    factories.ethernet_interface(factories.aggregator(wireguard_key=KEY[2]), space=mesh_space())
    assert Aggregator(wireguard_key=KEY[1], routing_group=factories.routing_group()).wireguard_interfaces == []


def test_settings_read_only_after_membership(monkeypatch):
    agg = factories.aggregator(wireguard_key=KEY[1])
    calls = []
    monkeypatch.setattr(module.Settings, "get", lambda *a, **k: calls.append(1))
    assert agg.wireguard_interfaces == []
    assert calls == []


def test_database_errors_reach_the_caller(monkeypatch):
    agg = factories.aggregator(wireguard_key=KEY[1])

    def boom(*a, **k):
        raise RuntimeError("settings failed")

    factories.ethernet_interface(agg, space=mesh_space())
    monkeypatch.setattr(module.Settings, "get", boom)
    with pytest.raises(RuntimeError, match="settings failed"):
        agg.wireguard_interfaces


def test_members_in_order():
    names = list(vars(Aggregator))
    assert names[names.index("is_missing_space_ipv6_address") + 1] == "get_wireguard_ip_interface"
    assert names[names.index("bird_configuration") + 1] == "wireguard_interfaces"
    assert isinstance(vars(Aggregator)["wireguard_interfaces"], property)
    with pytest.raises(AttributeError):
        Aggregator().wireguard_interfaces = []
