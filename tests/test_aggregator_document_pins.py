"""The aggregator's documents on a rich aggregator, pinned as recorded
before their statements were rewritten: dict for dict and in order,
through both managers. The rows get fixed ids (the sequences set), names,
addresses and subnets; only the keys drawn at random are masked."""
import json
import os
import re

import pytest
from django.apps import apps
from django.db import connection

import factories
from ovnode.models.aggregator import Aggregator

PIN = os.path.join(os.path.dirname(__file__), "pins", "aggregator_documents.json")
RANDOM = re.compile(r"\b[A-Za-z0-9+/]{28,}={0,2}")

Bond = apps.get_model("ovcore.Bond")


def model(label):
    return apps.get_model(label)


def world():
    """An aggregator in a managed mesh with peers in its own and another
    routing group, in a mesh of routers and in a space without private
    WAN; bonds (one per space, so their order is the spaces') with legs and
    addressings, IPv4 and IPv6 connected IPs with services, routes, a CPE
    NAT IP and outbound gateways tied through several rows; interfaces and
    protocols of its own."""
    Space = model("ovcore.Space")
    top = Space.objects.create(name="pin-top", key="pintop", parent=factories.root_space())
    spaces = [Space.objects.create(name="pin-space-%d" % n, key="pin%d" % n, parent=top) for n in range(4)]
    factories.private_wan(spaces[0])
    factories.private_wan(spaces[1])
    factories.private_wan(spaces[2], mode="with_pwan_routers")
    groups = [factories.routing_group("pin-rg-%d" % n) for n in range(2)]
    aggs = [factories.aggregator(name="pin-agg-%d" % n, space=top, routing_group_=groups[n % 2],
                                 ip="198.51.100.%d" % (n + 10)) for n in range(4)]
    agg = aggs[0]
    gateways = []
    for n in range(2):
        gateway = model("ovcore.OutboundGateway").objects.create(name="pin-gw-%d" % n, mode="gateway-via-bonder")
        for g, group in enumerate(groups):
            model("ovcore.RoutingGroupOutboundGatewayAssignment").objects.create(
                outbound_gateway=gateway, routing_group=group, gateway_ip="203.0.113.%d" % (10 * n + g + 1))
        gateways.append(gateway)
    RA = model("ovcore.RouterAdvertisementService")
    for n, space in enumerate(spaces):
        bond = factories.bond(agg, bonder_=factories.bonder(name="pin-bonder-%d" % n), space=space,
                              tunnel_subnet="100.64.1.%d" % (2 * n),
                              secondary_aggregator=aggs[1 + n % 3])
        factories.interface_leg(bond, addressings=("dhcp", "static"))
        factories.mobilebroadband_leg(bond)
        factories.connected_ip(bond, ip="10.9.%d.1/24" % n, outboundgateway=gateways[n % 2])
        v6 = factories.connected_ip(bond, ip="2001:db8:%d::1/64" % n, outboundgateway6=gateways[0])
        RA.objects.create(connectedip=v6, prefix="2001:db8:%d:1::/64" % n)
        factories.route(bond, network="172.20.%d.0/24" % n, outboundgateway=gateways[0])
        factories.route(bond, network="172.21.%d.0/24" % n, outboundgateway6=gateways[1])
        factories.cpe_nat_ip(bond, "192.0.2.%d" % (n + 1))
    # peers in the mesh: a bond, an interface, a protocol row
    factories.bond(aggs[1], bonder_=factories.bonder(name="pin-bonder-peer"), space=spaces[0],
                   tunnel_subnet="100.64.2.0")
    factories.ethernet_interface(aggs[2], "eth7", space=spaces[0])
    factories.aggregator_protocol(aggs[3], spaces[1])
    factories.ethernet_interface(agg, "eth1", space=spaces[1])
    factories.aggregator_protocol(agg, spaces[0])
    factories.aggregator_protocol(agg, spaces[2])
    model("ovnode.PrivateWANRouter").objects.create(name="pin-router", routing_group=agg.routing_group)
    return agg


def recorded(agg):
    out = {}
    for manager in ("objects", "privatewan_prefetch"):
        for version in (1, 2):
            loaded = getattr(Aggregator, manager).get(pk=agg.pk)
            doc = getattr(loaded, "get_config_dict_v%d" % version)()
            out["%s v%d" % (manager, version)] = json.loads(RANDOM.sub("<key>", json.dumps(doc, default=str)))
    return out


def pairs(value):
    """Dicts as their items in order, all the way down."""
    if isinstance(value, dict):
        return [[k, pairs(v)] for k, v in value.items()]
    if isinstance(value, list):
        return [pairs(v) for v in value]
    return value


@pytest.fixture
def fixed_ids(django_db_blocker):
    """Every table's ids from the same small number on (mesh addresses hold
    space and node ids), whatever other tests stored before; the sequences
    are put back afterwards, since their values outlive the test's
    transaction. Rows made on first use are made before."""
    factories.root_space()
    with connection.cursor() as cursor:
        cursor.execute("SELECT sequencename, last_value FROM pg_sequences WHERE schemaname = 'public'")
        before = cursor.fetchall()
        for sequence, _ in before:
            cursor.execute("SELECT setval(%s, 2000)", [sequence])
    yield
    with connection.cursor() as cursor:
        for sequence, value in before:
            if value is None:
                cursor.execute("SELECT setval(%s, 1, false)", [sequence])
            else:
                cursor.execute("SELECT setval(%s, %s)", [sequence, value])


@pytest.mark.django_db
def test_documents_as_pinned(fixed_ids):
    got = {k: pairs(v) for k, v in recorded(world()).items()}
    if os.environ.get("WRITE_PINS"):
        with open(PIN, "w") as f:
            json.dump(got, f, indent=1)
    with open(PIN) as f:
        pinned = json.load(f)
    for key in pinned:
        assert got[key] == pinned[key], key
