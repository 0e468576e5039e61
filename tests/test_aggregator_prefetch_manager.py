"""Aggregators loaded through `privatewan_prefetch` hold the same related
rows, loaded the same way, as the framework's prefetch of the manager's
lookups gives them, whatever the manager does to load them with fewer
statements."""
import gc

import pytest
from django.apps import apps
from django.db import connection
from django.test.utils import CaptureQueriesContext

import factories
from ovnode.models.aggregator import Aggregator

pytestmark = pytest.mark.django_db

M = apps.get_model


def graph(obj, path=()):
    """The rows reached from `obj` through whatever is loaded on it, as
    plain values: each row's model, key and stored values, and under each
    loaded relation what it holds. A row met again on its own path is named
    only."""
    key = (type(obj).__name__, obj.pk)
    if key in path:
        return ("again",) + key
    path = path + (key,)
    values = tuple((f.attname, repr(getattr(obj, f.attname))) for f in obj._meta.concrete_fields)
    relations = {}
    for name, value in sorted(obj._state.fields_cache.items()):
        relations[name] = None if value is None else graph(value, path)
    for name, rows in sorted(obj.__dict__.get("_prefetched_objects_cache", {}).items()):
        assert rows._result_cache is not None, name
        # the set's query set as a caller goes on from it
        query_set = (type(rows).__qualname__, str(rows.query), rows.db, rows._prefetch_done, sorted(rows._hints),
                     rows._hints.get("instance") is obj,
                     [(f.name, {k: v is obj for k, v in known.items()})
                      for f, known in rows._known_related_objects.items()],
                     sorted(k for k in rows.__dict__ if k not in ("_result_cache", "_query")))
        relations["set " + name] = (query_set, [graph(row, path) for row in rows])
    return key + (values, relations)


@pytest.fixture
def agg():
    """An aggregator with a row for every relation the manager loads."""
    group = factories.routing_group()
    home = factories.space()
    factories.private_wan(home)
    agg = factories.aggregator(space=home, routing_group_=group)
    other = factories.aggregator(routing_group_=group)
    mesh, routed = factories.space(), factories.space()
    factories.private_wan(mesh)
    factories.private_wan(routed, mode="with_pwan_routers")
    M("ovnode.PrivateWANRouter").objects.create(name="r1", routing_group=group)
    M("dynamic_routing.AggregatorFilter").objects.create(aggregator=agg, name="f")
    factories.aggregator_protocol(agg, mesh)
    factories.aggregator_protocol(agg)
    trunk = factories.ethernet_interface(agg, space=mesh)
    vlan = M("ovcore.VLANInterface").objects.create(node=agg, ifname="eth9.7", vlan_tag=7, ethernet_interface=trunk,
                                                    space=routed)
    M("ovcore.VXLANInterface").objects.create(node=agg, ifname="vx1", vni=5)
    M("ovcore.BridgeInterface").objects.create(node=agg, ifname="br1")
    factories.space_vlan_interface(agg, mesh)
    gateway, gateway6 = factories.outbound_gateway(), factories.outbound_gateway(routing_groups=2)
    collector = M("flowcollection.FlowCollector").objects.create(name="fc", space=mesh, address="192.0.2.5")
    for n, space in enumerate((mesh, routed, mesh)):
        bond = factories.bond(agg, space=space)
        factories.interface_leg(bond, addressings=("dhcp", "static"))
        factories.mobilebroadband_leg(bond)
        cip = factories.connected_ip(bond, outboundgateway=gateway, outboundgateway6=gateway6,
                                     interface=(trunk, vlan, None)[n])
        factories.connected_ip(bond)
        M("ovcore.RouterAdvertisementService").objects.create(connectedip=cip, prefix="2001:db8:%d::/64" % n)
        M("ovcore.DHCPv6PrefixDelegationService").objects.create(connectedip=cip, prefix="2001:db8:a%d::/48" % n)
        M("ovcore.DHCPv6NonTemporaryAddressService").objects.create(connectedip=cip, pool="2001:db8:b%d::/64" % n)
        factories.cpe_nat_ip(bond, "198.51.100.%d" % (n + 1), connectedip=cip)
        factories.cpe_nat_ip(bond, "198.51.100.%d" % (n + 11))
        factories.route(bond, outboundgateway=gateway if n != 1 else None, outboundgateway6=gateway6)
        if n != 2:
            bond.flow_collectors.add(collector)
    factories.bond(other, space=mesh)
    return agg


def lookups():
    return Aggregator.privatewan_prefetch.all()._prefetch_related_lookups


def test_the_lookups_are_the_managers_and_the_rows_those_of_the_framework(agg):
    assert len(lookups()) == 26 and all(isinstance(lookup, str) for lookup in lookups())
    framework = Aggregator.objects.prefetch_related(*lookups()).order_by("pk")
    with CaptureQueriesContext(connection) as plain:
        expected = [graph(a) for a in framework]
    with CaptureQueriesContext(connection) as managed:
        got = [graph(a) for a in Aggregator.privatewan_prefetch.order_by("pk")]
    assert got == expected
    assert len(managed) < len(plain)


def test_lookups_a_caller_adds_or_clears_are_loaded_as_asked(agg):
    extra = Aggregator.privatewan_prefetch.filter(pk=agg.pk).prefetch_related("bond_set__leg_set")
    (loaded,) = extra
    assert {"bond_set", "current_bonds"} <= set(loaded._prefetched_objects_cache)
    assert graph(loaded) == graph(Aggregator.objects.prefetch_related(*lookups(), "bond_set__leg_set").get(pk=agg.pk))
    (bare,) = Aggregator.privatewan_prefetch.filter(pk=agg.pk).prefetch_related(None)
    assert not bare.__dict__.get("_prefetched_objects_cache")


@pytest.mark.parametrize("enabled", [True, False])
def test_the_cycle_collector_is_as_the_caller_set_it_after_loading(agg, enabled):
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        list(Aggregator.privatewan_prefetch.all())
        assert gc.isenabled() == enabled
    finally:
        (gc.enable if was else gc.disable)()
