"""Creating a space VLAN interface, and keeping an assignment's interfaces in
line with the assignment and the aggregators that serve its space."""
import ipaddress
from unittest import mock

import pytest
from django.core.exceptions import ValidationError

import factories
from ovcore.models.meshplan import NoDefaultTrunkException, SpaceRoutingGroupVLANAssignment

pytestmark = pytest.mark.django_db

I = ipaddress.ip_interface
A = ipaddress.ip_address


def SVI():
    return factories.model("ovcore.SpaceVLANInterface")


@pytest.fixture
def group():
    return factories.routing_group()


@pytest.fixture
def space():
    s = factories.space()
    factories.private_wan(s, enabled=True, mode="managed_mesh")
    return s


def serving(space, group, bonds=1, connected=False, ifname="eth1"):
    """A trunked aggregator of `group` carrying `bonds` bonds of `space`."""
    agg = factories.aggregator(routing_group_=group)
    factories.ethernet_interface(agg, ifname=ifname, managed_trunk_interface=True)
    for _ in range(bonds):
        factories.bond(agg, space=space)
    if connected:
        factories.with_status(agg, openvpn_connected=True)
    return agg


def move_bonds(agg, to, space):
    factories.model("ovcore.Bond").objects.filter(current_aggregator=agg, space=space).update(current_aggregator=to)


def interfaces(assignment):
    return {svi.aggregator_id: svi for svi in SVI().objects.filter(space_routing_group_vlan_assignment=assignment)}


def state(svi):
    return (svi.space_ipv4_address, svi.space_ipv6_address, list(svi.ip_addresses),
            svi.ipv4_gateway_address, svi.ipv6_gateway_address)


def assign(space, group, **fields):
    return SpaceRoutingGroupVLANAssignment.objects.create(
        mesh_plan=space.private_wan, routing_group=group, vlan_id=fields.pop("vlan_id", 100), **fields)


def bare(space, group, **fields):
    """A stored assignment whose own save did no maintenance."""
    with mock.patch.object(SpaceRoutingGroupVLANAssignment, "update_space_vlan_interfaces_for_aggregators"):
        return assign(space, group, **fields)


def interface(a, agg, **fields):
    trunk = factories.model("ovcore.EthernetInterface").objects.get(node=agg, managed_trunk_interface=True)
    return SVI().objects.create(node=agg, aggregator=agg, space=a.mesh_plan.space, vlan_tag=a.vlan_id,
                                ethernet_interface=trunk, space_routing_group_vlan_assignment=a, **fields)


# ---------------------------------------------------------------- one interface

def test_create_builds_the_interface_on_the_trunk(space, group):
    agg = serving(space, group)
    a = bare(space, group, vlan_id=42)
    svi = a._create_space_vlan_interface_for_aggregator(agg.id, I("10.0.0.2/24"), None, [I("10.0.0.1/24")],
                                                        A("10.0.0.254"))
    stored = SVI().objects.get(pk=svi.pk)
    assert (stored.node_id, stored.aggregator_id, stored.space_id, stored.vlan_tag, stored.ifname) == (
        agg.id, agg.id, space.id, 42, "eth1.42")
    assert stored.ethernet_interface.managed_trunk_interface
    assert state(stored) == (I("10.0.0.2/24"), None, [I("10.0.0.1/24")], A("10.0.0.254"), None)


def test_create_with_only_the_aggregator_stores_an_empty_list(space, group):
    agg = serving(space, group)
    other_assignment = bare(space, factories.routing_group(), vlan_id=7)
    a = bare(space, group)
    interface(other_assignment, agg)  # another assignment's interface does not stop the creation
    svi = a._create_space_vlan_interface_for_aggregator(aggregator_id=agg.id, ip_addresses=None)
    assert state(SVI().objects.get(pk=svi.pk)) == (None, None, [], None, None)


def test_create_leaves_an_existing_interface_alone(space, group):
    agg = serving(space, group)
    a = bare(space, group)
    existing = interface(a, agg, space_ipv4_address=I("10.0.0.9/24"))
    assert a._create_space_vlan_interface_for_aggregator(agg.id, ipv4_host=I("10.0.0.2/24"),
                                                         ipv4_gateway_address=A("10.0.0.1")) is None
    assert list(interfaces(a).values()) == [existing]
    assert state(interfaces(a)[agg.id]) == (I("10.0.0.9/24"), None, [], None, None)


def test_create_without_a_trunk_raises_even_when_the_interface_exists(space, group):
    agg = serving(space, group)
    a = bare(space, group)
    interface(a, agg)
    factories.model("ovcore.EthernetInterface").objects.filter(node=agg).update(managed_trunk_interface=False)
    with pytest.raises(NoDefaultTrunkException) as info:
        a._create_space_vlan_interface_for_aggregator(agg.id)
    assert info.value.args == ()
    bare_agg = factories.aggregator(routing_group_=group)
    with pytest.raises(NoDefaultTrunkException):
        a._create_space_vlan_interface_for_aggregator(bare_agg.id)


def test_create_refuses_a_name_longer_than_the_kernel_takes(space, group):
    agg = serving(space, group, ifname="enp0s31f6trunk")
    a = bare(space, group, vlan_id=4000)
    with pytest.raises(ValidationError) as info:
        a._create_space_vlan_interface_for_aggregator(agg.id)
    assert "ifname" in info.value.message_dict
    assert not interfaces(a)


@pytest.mark.parametrize("call", [
    lambda a: a._create_space_vlan_interface_for_aggregator(),
    lambda a: a._create_space_vlan_interface_for_aggregator(1, 2, 3, 4, 5, 6, 7),
    lambda a: a._create_space_vlan_interface_for_aggregator(1, aggregator_id=1),
    lambda a: a._create_space_vlan_interface_for_aggregator(1, ipv4=None),
    lambda a: a.update_space_vlan_interfaces_for_aggregators(True, need_recreate=True),
])
def test_bad_arguments_are_type_errors(space, group, call):
    with pytest.raises(TypeError):
        call(bare(space, group))


# ---------------------------------------------------------------- maintenance

@pytest.fixture
def pair(space, group):
    """A busy connected aggregator and a quieter one, and an assignment with
    an IPv4 pool, a static address and a gateway."""
    busy = serving(space, group, bonds=3, connected=True)
    quiet = serving(space, group, bonds=1)
    a = assign(space, group, ipv4_address_pool="10.1.0.0/29", ipv4_static_address="10.1.0.1/29",
               ipv4_gateway_address="10.1.0.6")
    return busy, quiet, a


def test_first_save_creates_addressed_interfaces(pair):
    busy, quiet, a = pair
    rows = interfaces(a)
    assert state(rows[busy.id]) == (I("10.1.0.2/29"), None, [I("10.1.0.1/29")], A("10.1.0.6"), None)
    assert state(rows[quiet.id]) == (I("10.1.0.3/29"), None, [], None, None)


def test_static_addresses_follow_the_busiest_connected_aggregator(pair, space):
    busy, quiet, a = pair
    factories.with_status(quiet, openvpn_connected=True)
    move_bonds(busy, quiet, space)
    a.update_space_vlan_interfaces_for_aggregators()
    rows = interfaces(a)
    assert state(rows[busy.id]) == (I("10.1.0.2/29"), None, [], None, None)
    assert state(rows[quiet.id]) == (I("10.1.0.3/29"), None, [I("10.1.0.1/29")], A("10.1.0.6"), None)


def test_an_unconnected_primary_keeps_what_it_has(pair, space):
    busy, quiet, a = pair
    factories.with_status(busy, openvpn_connected=False)
    a.ipv4_static_address, a.ipv4_gateway_address = I("10.1.0.5/29"), A("10.1.0.6")
    a.update_space_vlan_interfaces_for_aggregators()
    assert state(interfaces(a)[busy.id]) == (I("10.1.0.2/29"), None, [I("10.1.0.1/29")], A("10.1.0.6"), None)
    a.update_space_vlan_interfaces_for_aggregators(need_recreate=True)
    assert state(interfaces(a)[busy.id])[2:] == ([], None, None)


def test_a_new_tag_recreates_every_interface_on_other_hosts(pair):
    busy, quiet, a = pair
    before = {agg: svi.pk for agg, svi in interfaces(a).items()}
    a.vlan_id = 200
    a.save()
    rows = interfaces(a)
    assert set(rows) == {busy.id, quiet.id} and not set(before.values()) & {svi.pk for svi in rows.values()}
    assert [rows[busy.id].vlan_tag, rows[busy.id].ifname] == [200, "eth1.200"]
    assert state(rows[busy.id]) == (I("10.1.0.4/29"), None, [I("10.1.0.1/29")], A("10.1.0.6"), None)
    assert rows[quiet.id].space_ipv4_address == I("10.1.0.5/29")


def test_an_aggregator_that_stops_serving_the_space_loses_its_interface(pair, space):
    busy, quiet, a = pair
    factories.model("ovcore.Bond").objects.filter(aggregator=quiet).update(space=factories.space())
    kept = interfaces(a)[busy.id]
    a.save()
    assert list(interfaces(a)) == [busy.id]
    assert state(interfaces(a)[busy.id]) == state(kept) and interfaces(a)[busy.id].pk == kept.pk


def test_a_run_with_nothing_changed_keeps_every_interface(pair):
    busy, quiet, a = pair
    before = {agg: (svi.pk, state(svi)) for agg, svi in interfaces(a).items()}
    a.update_space_vlan_interfaces_for_aggregators()
    a.update_space_vlan_interfaces_for_aggregators(False)
    assert {agg: (svi.pk, state(svi)) for agg, svi in interfaces(a).items()} == before


@pytest.mark.parametrize("address, busy_gets, quiet_gets", [
    ("10.1.0.6/29", "10.1.0.3/29", "10.1.0.2/29"),   # the gateway
    ("10.1.0.1/29", "10.1.0.3/29", "10.1.0.2/29"),   # the static address
    ("10.1.0.5/29", "10.1.0.3/29", "10.1.0.2/29"),   # a stored exclusion
    ("10.9.0.2/29", "10.1.0.3/29", "10.1.0.2/29"),   # outside the pool
    (None, "10.1.0.3/29", "10.1.0.2/29"),            # none yet
    ("10.1.0.4/29", "10.1.0.3/29", "10.1.0.4/29"),   # its own: kept
    ("10.1.0.3/29", "10.1.0.2/29", "10.1.0.4/29"),   # both hold one host: neither keeps it
])
def test_kept_interfaces_are_readdressed_when_their_host_is_not_theirs(space, group, address, busy_gets, quiet_gets):
    busy = serving(space, group, bonds=3, connected=True)
    quiet = serving(space, group, bonds=1)
    a = bare(space, group, ipv4_address_pool="10.1.0.0/29", ipv4_static_address="10.1.0.1/29",
             ipv4_gateway_address="10.1.0.6", ipv4_excluded_addresses=["10.1.0.5"])
    interface(a, busy, space_ipv4_address=I("10.1.0.3/29"))
    interface(a, quiet, space_ipv4_address=I(address) if address else None)
    a.update_space_vlan_interfaces_for_aggregators()
    rows = interfaces(a)
    assert (rows[busy.id].space_ipv4_address, rows[quiet.id].space_ipv4_address) == (I(busy_gets), I(quiet_gets))
    assert a.get_excluded_ipv4_addresses() == [A("10.1.0.5"), A("10.1.0.1"), A("10.1.0.6")]


def test_a_pool_that_runs_out(space, group):
    first = serving(space, group, bonds=3)
    second = serving(space, group, bonds=2)
    third = serving(space, group, bonds=1)
    a = bare(space, group, ipv4_address_pool="10.2.0.0/30")
    interface(a, second, space_ipv4_address=I("10.9.0.1/24"))
    a.update_space_vlan_interfaces_for_aggregators()
    rows = interfaces(a)
    # The kept interface draws first; the new ones follow, most bonds first.
    assert [rows[x.id].space_ipv4_address for x in (second, first, third)] == [
        I("10.2.0.1/30"), I("10.2.0.2/30"), None]


def test_a_removed_pool_or_static_address_is_taken_off(space, group):
    busy = serving(space, group, bonds=2, connected=True)
    quiet = serving(space, group)
    a = assign(space, group, ipv4_address_pool="10.1.0.0/24", ipv6_address_pool="2001:db8::/64",
               ipv4_static_address="10.1.0.1/24", ipv4_gateway_address="10.1.0.254",
               ipv6_static_address="2001:db8::1/64", ipv6_gateway_address="2001:db8::ffff")
    rows = interfaces(a)
    assert state(rows[busy.id]) == (I("10.1.0.2/24"), I("2001:db8::2/64"), [I("10.1.0.1/24"), I("2001:db8::1/64")],
                                    A("10.1.0.254"), A("2001:db8::ffff"))
    assert state(rows[quiet.id]) == (I("10.1.0.3/24"), I("2001:db8::3/64"), [], None, None)
    a.ipv4_address_pool = None
    a.ipv4_static_address = a.ipv4_gateway_address = None
    a.save()
    rows = interfaces(a)
    assert state(rows[busy.id]) == (None, I("2001:db8::2/64"), [I("2001:db8::1/64")], None, A("2001:db8::ffff"))
    assert state(rows[quiet.id]) == (None, I("2001:db8::3/64"), [], None, None)


def test_a_large_ipv6_pool_is_walked_lazily(space, group):
    agg = serving(space, group)
    a = assign(space, group, ipv6_address_pool="2001:db8::/32", ipv6_excluded_addresses=["2001:db8::1"])
    assert interfaces(a)[agg.id].space_ipv6_address == I("2001:db8::2/32")


def test_a_disabled_plan_keeps_only_the_primary_aggregators_interface(pair, space):
    busy, quiet, a = pair
    kept = interfaces(a)
    factories.private_wan(space, enabled=False)
    a = SpaceRoutingGroupVLANAssignment.objects.get(pk=a.pk)
    a.update_space_vlan_interfaces_for_aggregators()
    rows = interfaces(a)
    primary = a.get_primary_aggregator([])["id"]
    assert list(rows) == [primary]
    assert rows[primary].pk == kept[primary].pk
    if primary == busy.id:
        assert state(rows[primary]) == (I("10.1.0.2/29"), None, [I("10.1.0.1/29")], A("10.1.0.6"), None)


def test_no_candidate_at_all_deletes_every_interface(pair, group):
    busy, quiet, a = pair
    factories.model("ovcore.EthernetInterface").objects.filter(node__in=[busy, quiet]).update(
        managed_trunk_interface=False)
    with mock.patch.object(SpaceRoutingGroupVLANAssignment, "_create_space_vlan_interface_for_aggregator") as create:
        a.update_space_vlan_interfaces_for_aggregators()
    assert interfaces(a) == {} and not create.called


def test_creation_calls_carry_the_chosen_values(pair):
    busy, quiet, a = pair
    SVI().objects.filter(space_routing_group_vlan_assignment=a).delete()
    with mock.patch.object(SpaceRoutingGroupVLANAssignment, "_create_space_vlan_interface_for_aggregator") as create:
        assert a.update_space_vlan_interfaces_for_aggregators() is None
    assert [c.kwargs for c in create.call_args_list] == [
        dict(aggregator_id=busy.id, ipv4_host=I("10.1.0.2/29"), ipv6_host=None, ip_addresses=[I("10.1.0.1/29")],
             ipv4_gateway_address=A("10.1.0.6"), ipv6_gateway_address=None),
        dict(aggregator_id=quiet.id, ipv4_host=I("10.1.0.3/29"), ipv6_host=None, ip_addresses=[],
             ipv4_gateway_address=None, ipv6_gateway_address=None),
    ]


def test_without_pool_or_static_address_nothing_is_created(space, group):
    serving(space, group)
    assert interfaces(assign(space, group)) == {}


def test_a_failed_creation_leaves_the_assignment_as_it_was(space, group):
    serving(space, group, ifname="enp0s31f6trunk")
    a = bare(space, group, vlan_id=40, ipv4_address_pool="10.1.0.0/24")
    a.vlan_id = 4000
    with pytest.raises(ValidationError):
        a.save()
    assert SpaceRoutingGroupVLANAssignment.objects.get(pk=a.pk).vlan_id == 40
