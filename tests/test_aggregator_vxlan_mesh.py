"""The managed-mesh VXLAN interface records against stored rows."""
from unittest import mock

import pytest

import factories
from ovnode.models import aggregator as module

pytestmark = pytest.mark.django_db

BASE = 8388608


def settings(within, between, port=4790):
    s = factories.model("ovsettings.Settings").get()
    type(s).objects.filter(pk=s.pk).update(private_wan_encrypt_within_routing_groups=within,
                                           private_wan_encrypt_between_routing_groups=between,
                                           private_wan_mesh_port=port)


def wg(agg):
    return "240.0.%d.%d" % (agg.id >> 8, agg.id & 255)


@pytest.fixture
def world():
    """agg and mate in one routing group, far in another; all with an
    interface in the managed-mesh space."""
    rg = factories.routing_group()
    agg = factories.aggregator(routing_group_=rg, ip="198.51.100.1")
    mate = factories.aggregator(routing_group_=rg, ip="198.51.100.2")
    far = factories.aggregator(ip="198.51.100.3")
    space = factories.space()
    factories.private_wan(space)
    for a in (agg, mate, far):
        factories.ethernet_interface(a, space=space)
    return agg, mate, far, space


@pytest.mark.parametrize("within, between, mtus, int_end, ext_end", [
    (True, False, (1370, 1450), "wg", "ip"),
    (False, True, (1450, 1370), "ip", "wg"),
    (True, True, (1370, 1370), "wg", "wg"),
    (False, False, (1450, 1450), "ip", "ip"),
])
def test_records_follow_the_encryption_settings(world, within, between, mtus, int_end, ext_end):
    agg, mate, far, space = world
    settings(within, between)
    records = list(agg.get_managed_mesh_vxlan_configurations())
    vni = BASE + 2 * space.id
    end = {"wg": wg, "ip": lambda a: str(a.ip)}
    assert records == [
        {"id": int("%d%d" % (agg.routing_group_id, 1000000 + vni)), "ifname": "msh-%s-int" % space.key,
         "mtu": mtus[0], "space": space.id, "ip_addresses": [str(agg.get_mesh_ip_address(space.id))],
         "type": "vxlan", "vni": vni, "port": 4790, "local_address": None,
         "endpoints": [{"address": end[int_end](mate), "port": 4790, "vni": vni}]},
        {"id": int("%d%d" % (agg.routing_group_id, 1000000 + vni + 1)), "ifname": "msh-%s-ext" % space.key,
         "mtu": mtus[1], "space": space.id, "ip_addresses": [str(agg.get_mesh_ip_address(space.id))],
         "type": "vxlan", "vni": vni + 1, "port": 4790, "local_address": None,
         "endpoints": [{"address": end[ext_end](far), "port": 4790, "vni": vni + 1}]},
    ]


def test_alone_in_its_group_only_the_external_record(world):
    agg, mate, far, space = world
    settings(True, True)
    mate.interfaces.all().delete()
    assert [r["ifname"] for r in agg.get_managed_mesh_vxlan_configurations()] == ["msh-%s-ext" % space.key]


def test_alone_in_the_space_no_record(world):
    agg, mate, far, space = world
    for a in (mate, far):
        a.interfaces.all().delete()
    assert list(agg.get_managed_mesh_vxlan_configurations()) == []
    assert list(factories.aggregator().get_managed_mesh_vxlan_configurations()) == []


def test_the_example_of_space_5_aggregator_7_routing_group_3():
    agg = factories.model("ovnode.Aggregator")(id=7, ip="10.0.0.7", routing_group_id=3)
    rows = [(5, "k", [{"routinggroup_id": 3, "aggregator_ids": [7, 8], "aggregator_ips": ["10.0.0.7", "10.0.0.8"]},
                      {"routinggroup_id": 4, "aggregator_ids": [9], "aggregator_ips": ["10.0.0.9"]}])]
    settings(False, False, port=4789)
    with mock.patch.object(type(agg), "get_space_managed_mesh_aggregator_groups", return_value=rows):
        records = list(agg.get_managed_mesh_vxlan_configurations())
    assert [(r["id"], r["vni"], r["ip_addresses"]) for r in records] == [
        (int("3%d" % (1000000 + BASE + 10)), BASE + 10, ["240.5.0.7/4"]),
        (int("3%d" % (1000000 + BASE + 11)), BASE + 11, ["240.5.0.7/4"])]
    assert [r["endpoints"] for r in records] == [[{"address": "10.0.0.8", "port": 4789, "vni": BASE + 10}],
                                                 [{"address": "10.0.0.9", "port": 4789, "vni": BASE + 11}]]


def test_without_its_own_group_listed_everything_is_external():
    agg = factories.model("ovnode.Aggregator")(id=7, ip="10.0.0.7", routing_group_id=3)
    rows = [(5, "k", [{"routinggroup_id": 4, "aggregator_ids": [9, 10], "aggregator_ips": ["10.0.0.9", "10.0.0.10"]}])]
    settings(True, True)
    with mock.patch.object(type(agg), "get_space_managed_mesh_aggregator_groups", return_value=rows):
        records = list(agg.get_managed_mesh_vxlan_configurations())
    assert [r["ifname"] for r in records] == ["msh-k-ext"]
    assert [e["address"] for e in records[0]["endpoints"]] == ["240.0.0.9", "240.0.0.10"]


def test_settings_read_once_groups_at_the_first_record_and_errors_end_it(world, django_assert_num_queries):
    agg = world[0]
    with django_assert_num_queries(1):
        records = agg.get_managed_mesh_vxlan_configurations()
    with django_assert_num_queries(1):
        next(records)
        next(records)
    with pytest.raises(StopIteration):
        next(records)
    records = agg.get_managed_mesh_vxlan_configurations()
    with mock.patch.object(module, "VXLANEndpoint", side_effect=LookupError("endpoint")):
        with pytest.raises(LookupError, match="endpoint"):
            next(records)
    with pytest.raises(StopIteration):
        next(records)
