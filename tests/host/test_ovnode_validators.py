"""Validation of node values that reach node configuration text, address
conflicts within a routing group, routers and queued tasks."""
import types

import pytest
from django.core.exceptions import ValidationError

from ovcore.models.routinggroup import RoutingGroup
from ovnode.models.node import Node
from ovnode.models.privatewanrouter import PrivateWANRouter
from ovnode.tasks import recorded_calls, sync_salt_dns_servers, write_salt_state
from ovnode.validators import routing_group_conflicts_with, validate_dns_servers, validate_wireguard_key

WG_KEY = "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXphYmNkZWY="


@pytest.mark.parametrize("value", ["", "8.8.8.8", "8.8.8.8, 2001:db8::53", "1.1.1.1 9.9.9.9"])
def test_dns_servers_accepted(value):
    validate_dns_servers(value)


@pytest.mark.parametrize("value", ["8.8.8.8;reboot", "dns.example", "fe80::1%eth0", "8.8.8.8\nrm", "1.2.3.256"])
def test_dns_servers_refused(value):
    with pytest.raises(ValidationError):
        validate_dns_servers(value)


@pytest.mark.parametrize(
    "value,ok",
    [(None, True), ("", True), (WG_KEY, True), (WG_KEY[:-1], False), (WG_KEY[:-2] + "\n=", False), ("x" * 44, False)],
)
def test_wireguard_key(value, ok):
    if ok:
        validate_wireguard_key(value)
    else:
        with pytest.raises(ValidationError):
            validate_wireguard_key(value)


@pytest.mark.parametrize(
    "field,value",
    [("name", "agg\n}"), ("openvpn_server", "vpn.example \"x\""), ("salt_master", "a b"), ("cpu_governor", "perf;x")],
)
def test_node_text_fields_refuse_what_would_break_config_text(field, value):
    node = Node(**{field: value})
    with pytest.raises(ValidationError) as error:
        node.full_clean()
    assert field in error.value.message_dict


def test_a_new_node_with_no_values_is_valid():
    Node().full_clean()


@pytest.mark.django_db
def test_routing_group_address_conflicts():
    import factories
    from ovcore.models.connectedip import ConnectedIP
    from ovcore.models.cpenatip import CpeNatIP
    from ovcore.models.route import Route

    group, other_group = RoutingGroup.objects.create(name="a"), RoutingGroup.objects.create(name="b")
    served = factories.aggregator(routing_group_=group, ip="10.9.0.1", ipv6="2001:db8:9::1")
    elsewhere = factories.aggregator(routing_group_=other_group, ip="10.8.0.1")
    bond = factories.bond(aggregator_=served)
    connected = ConnectedIP.objects.create(bond=bond, ip="10.1.0.1/24")
    route = Route.objects.create(bond=bond, network="2001:db8:5::/48")
    nat = CpeNatIP.objects.create(bond=factories.bond(aggregator_=elsewhere, secondary_aggregator=served),
                                  ip="10.3.0.7")
    ConnectedIP.objects.create(bond=factories.bond(aggregator_=elsewhere), ip="10.2.0.1/24")
    PrivateWANRouter.objects.create(name="r1", routing_group=group, ip="10.4.0.1")
    aggregator = types.SimpleNamespace(pk=None, routing_group_id=group.pk)

    assert routing_group_conflicts_with(aggregator, ip="10.9.0.1") == served
    assert routing_group_conflicts_with(aggregator, ip="2001:db8:9::1/64") == served
    assert routing_group_conflicts_with(aggregator, ip="10.1.0.200") == connected
    assert routing_group_conflicts_with(aggregator, ip="2001:db8:5::9") == route
    assert routing_group_conflicts_with(aggregator, ip="10.3.0.7") == nat  # served as secondary
    # other groups' bonds, routers (checked by name elsewhere), unreadable input
    for address in ("10.2.0.1", "10.8.0.1", "10.4.0.1", "10.1.1.1", "", None, "not an address"):
        assert not routing_group_conflicts_with(aggregator, ip=address)
    # an aggregator never conflicts with itself
    assert not routing_group_conflicts_with(served, ip="10.9.0.1")
    assert not routing_group_conflicts_with(types.SimpleNamespace(pk=None, routing_group_id=None), ip="10.9.0.1")


@pytest.mark.django_db
def test_routers_of_a_group_without_the_archived():
    group = RoutingGroup.objects.create(name="a")
    kept = PrivateWANRouter.objects.create(name="r1", routing_group=group)
    PrivateWANRouter.objects.create(name="r2", routing_group=group, archived=True)
    assert list(group.privatewanrouters.unarchived()) == [kept]
    assert list(kept.get_basic_config_dict_v2()) == list(PrivateWANRouter.basic_config_fields)


@pytest.mark.parametrize("field,value", [("ip", "2001:db8::1"), ("ipv6", "10.0.0.1"), ("ipv6", "fe80::1%eth0")])
def test_router_addresses_of_the_wrong_family_are_refused(field, value):
    router = PrivateWANRouter(name="r", **{field: value})
    with pytest.raises(ValidationError) as error:
        router.clean()
    assert field in error.value.message_dict


@pytest.mark.django_db
def test_task_calls_are_queued_in_order():
    write_salt_state(7)
    sync_salt_dns_servers(iter([3, 4]))
    assert recorded_calls() == [("write_salt_state", [7]), ("sync_salt_dns_servers", [[3, 4]])]
    assert recorded_calls("write_salt_state") == [("write_salt_state", [7])]
