"""A space VLAN assignment's validation, save and delete."""
from unittest import mock

import pytest
from django.core.exceptions import NON_FIELD_ERRORS, ValidationError

import factories
from ovcore.models.meshplan import SpaceRoutingGroupVLANAssignment

pytestmark = pytest.mark.django_db

MAINTAIN = "update_space_vlan_interfaces_for_aggregators"


@pytest.fixture
def group():
    return factories.routing_group()


@pytest.fixture
def space():
    return factories.space()


@pytest.fixture
def maintain():
    with mock.patch.object(SpaceRoutingGroupVLANAssignment, MAINTAIN) as recorder:
        yield recorder


def stored(space, group, **fields):
    with mock.patch.object(SpaceRoutingGroupVLANAssignment, MAINTAIN):
        return SpaceRoutingGroupVLANAssignment.objects.create(
            mesh_plan=space.private_wan, routing_group=group, vlan_id=fields.pop("vlan_id", 100), **fields)


def errors_of(assignment):
    with pytest.raises(ValidationError) as info:
        assignment.clean()
    return info.value.message_dict


def trunked(group, ifname="eth1"):
    agg = factories.aggregator(routing_group_=group)
    trunk = factories.ethernet_interface(agg, ifname=ifname, managed_trunk_interface=True)
    return agg, trunk


# ---------------------------------------------------------------- save, delete

def test_save_maintains_interfaces_recreating_them_only_for_a_new_tag(space, group, maintain):
    a = SpaceRoutingGroupVLANAssignment(mesh_plan=space.private_wan, routing_group=group, vlan_id=10)
    a.save()
    a.ipv4_address_pool = "10.0.0.0/24"
    a.routing_group = factories.routing_group()
    a.save()
    a.vlan_id = 11
    a.save()
    a.vlan_id = "11"  # as a form or a caller may give it: the same tag
    a.save()
    assert [c.kwargs for c in maintain.call_args_list] == [{"need_recreate": v} for v in (False, False, True, False)]


def test_save_passes_its_arguments_to_the_base_save(space, group, maintain):
    a = stored(space, group)
    a.vlan_id = 12
    a.ipv4_address_pool = "10.0.0.0/24"
    a.save(update_fields=["vlan_id"])
    a.refresh_from_db()
    assert (a.vlan_id, a.ipv4_address_pool) == (12, None)
    assert maintain.call_args.kwargs == {"need_recreate": True}


def test_a_failing_maintenance_leaves_the_stored_row_unchanged(space, group, maintain):
    a = stored(space, group, vlan_id=10)
    maintain.side_effect = ValidationError("no trunk")
    a.vlan_id = 20
    with pytest.raises(ValidationError):
        a.save()
    assert SpaceRoutingGroupVLANAssignment.objects.get(pk=a.pk).vlan_id == 10


def test_delete_removes_each_interface_through_its_own_delete_first(space, group):
    a = stored(space, group)
    svis = []
    for _ in range(3):
        agg, trunk = trunked(group)
        svis.append(factories.model("ovcore.SpaceVLANInterface").objects.create(
            node=agg, aggregator=agg, space=space, ifname="eth1.100", vlan_tag=100, ethernet_interface=trunk,
            space_routing_group_vlan_assignment=a))
    other = stored(space, factories.routing_group())
    SpaceVLANInterface = factories.model("ovcore.SpaceVLANInterface")
    seen = []
    real = SpaceVLANInterface.delete

    def recording(self, *args, **kwargs):
        seen.append((self.pk, SpaceRoutingGroupVLANAssignment.objects.filter(pk=a.pk).exists(), args, kwargs))
        return real(self, *args, **kwargs)

    with mock.patch.object(SpaceVLANInterface, "delete", recording):
        assert a.delete() is None
    assert seen == [(svi.pk, True, (), {}) for svi in svis]
    assert not SpaceRoutingGroupVLANAssignment.objects.filter(pk=a.pk).exists()
    other.delete()
    assert not SpaceRoutingGroupVLANAssignment.objects.exists()


def test_a_failing_interface_delete_keeps_everything(space, group):
    a = stored(space, group)
    for _ in range(2):
        agg, trunk = trunked(group)
        factories.model("ovcore.SpaceVLANInterface").objects.create(
            node=agg, aggregator=agg, space=space, ifname="eth1.100", vlan_tag=100, ethernet_interface=trunk,
            space_routing_group_vlan_assignment=a)
    SpaceVLANInterface = factories.model("ovcore.SpaceVLANInterface")
    real = SpaceVLANInterface.delete
    calls = []

    def second_fails(self, *args, **kwargs):
        calls.append(self.pk)
        if len(calls) == 2:
            raise RuntimeError("refused")
        return real(self, *args, **kwargs)

    with mock.patch.object(SpaceVLANInterface, "delete", second_fails), pytest.raises(RuntimeError):
        a.delete()
    assert SpaceVLANInterface.objects.filter(space_routing_group_vlan_assignment=a).count() == 2
    assert SpaceRoutingGroupVLANAssignment.objects.filter(pk=a.pk).exists()


# ---------------------------------------------------------------- clean

def test_a_plain_valid_assignment_passes(space, group):
    trunked(group)
    assert stored(space, group).clean() is None


def test_routing_group_outside_the_space(space, group):
    child = factories.space(parent=space)
    child.use_parent_routing_groups = False
    child.save()
    a = stored(child, group, ipv4_excluded_addresses=["10.0.0.1"])
    assert errors_of(a) == {
        "routing_group": ["%s is not a valid routing group" % group],
        NON_FIELD_ERRORS: ["IPv4 excluded addresses can not be set without an IPv4 pool"],
    }
    child.routing_groups.add(group)
    a.ipv4_excluded_addresses = []
    assert a.clean() is None


def test_exclusions_need_a_pool_of_their_family(space, group):
    a = stored(space, group, ipv4_excluded_addresses=["10.9.0.1"], ipv6_excluded_addresses=["2001:db8::1"])
    assert errors_of(a) == {NON_FIELD_ERRORS: [
        "IPv4 excluded addresses can not be set without an IPv4 pool",
        "IPv6 excluded addresses can not be set without an IPv6 pool",
    ]}


@pytest.mark.parametrize("pool, excluded, field, messages", [
    ("10.0.0.0/24", ["10.0.0.5", "10.1.0.7"], "ipv4_excluded_addresses",
     ["Item 1 in the array did not validate: 10.1.0.7 is outside of the network 10.0.0.0/24"]),
    ("2001:db8::/64", ["2001:db9::1", "2001:db8::2", "2001:dba::3"], "ipv6_excluded_addresses",
     ["Item 0 in the array did not validate: 2001:db9::1 is outside of the network 2001:db8::/64",
      "Item 2 in the array did not validate: 2001:dba::3 is outside of the network 2001:db8::/64"]),
])
def test_exclusions_outside_the_pool(space, group, pool, excluded, field, messages):
    family = field[:4]
    a = stored(space, group, **{family + "_address_pool": pool, field: excluded})
    assert errors_of(a) == {field: messages}


def test_exclusions_given_as_text_are_read_as_addresses(space, group):
    a = SpaceRoutingGroupVLANAssignment(mesh_plan=space.private_wan, routing_group=group, vlan_id=5,
                                        ipv4_address_pool="10.0.0.0/24", ipv4_excluded_addresses=["10.0.0.5"])
    assert a.clean() is None
    a.ipv4_excluded_addresses = ["10.0.1.5", "not an address"]
    assert errors_of(a) == {"ipv4_excluded_addresses": [
        "Item 0 in the array did not validate: 10.0.1.5 is outside of the network 10.0.0.0/24"]}


def test_tag_conflicts_on_every_aggregator_of_the_group(space, group):
    VLANInterface = factories.model("ovcore.VLANInterface")
    first, trunk1 = trunked(group)
    second, trunk2 = trunked(group, ifname="eth2")
    VLANInterface.objects.create(node=first, ifname="t1", vlan_tag=100, ethernet_interface=trunk1)
    a = stored(space, group)  # neither aggregator serves the space
    assert errors_of(a) == {"vlan_id": [
        "The VLAN tag 100 conflicts with an existing VLAN interface on aggregator %d." % first.id]}
    VLANInterface.objects.create(node=second, ifname="eth2.100", vlan_tag=100, ethernet_interface=trunk2)
    third, _ = trunked(group, ifname="eth3")
    factories.model("ovcore.BridgeInterface").objects.create(node=third, ifname="eth3.100")
    no_trunk = factories.aggregator(routing_group_=group)
    plain = factories.ethernet_interface(no_trunk, ifname="eth0")
    VLANInterface.objects.create(node=no_trunk, ifname="eth0.100", vlan_tag=100, ethernet_interface=plain)
    # Same tag in another routing group, and another tag here: no conflict.
    other, other_trunk = trunked(factories.routing_group())
    VLANInterface.objects.create(node=other, ifname="eth1.100", vlan_tag=100, ethernet_interface=other_trunk)
    VLANInterface.objects.create(node=first, ifname="eth1.101", vlan_tag=101, ethernet_interface=trunk1)
    assert errors_of(a) == {"vlan_id": [
        "The VLAN tag 100 conflicts with an existing VLAN interface on aggregators %d %d." % (first.id, second.id),
        "The VLAN tag 100 conflicts with an interface name on aggregators %d %d." % (second.id, third.id),
    ]}
    assert list(a.get_conflicting_vlan_interfaces().values_list("node_id", flat=True)) == [first.id, second.id]


def test_own_space_vlan_interfaces_are_no_conflict(space, group):
    agg, trunk = trunked(group)
    a = stored(space, group)
    factories.model("ovcore.SpaceVLANInterface").objects.create(
        node=agg, aggregator=agg, space=space, ifname="eth1.100", vlan_tag=100, ethernet_interface=trunk,
        space_routing_group_vlan_assignment=a)
    assert a.clean() is None
    assert a.get_aggregators_with_conflicting_ifnames() == []


def test_name_check_asks_every_kind_every_time(space, group):
    agg, _ = trunked(group)
    a = stored(space, group)
    kinds = ["EthernetInterface", "VLANInterface", "VXLANInterface", "BridgeInterface"]
    asked = []
    patches = [mock.patch.object(factories.model("ovcore." + k), "ifname_exists",
                                 side_effect=lambda node, ifname, k=k: asked.append((k, node.id, ifname)) or True)
               for k in kinds]
    for p in patches:
        p.start()
    try:
        assert a.get_aggregators_with_conflicting_ifnames() == [agg]
    finally:
        for p in patches:
            p.stop()
    assert asked == [(k, agg.id, "eth1.100") for k in kinds]


@pytest.mark.parametrize("fields, expected", [
    ({"ipv4_static_address": "10.0.0.1/24"},
     {"ipv4_gateway_address": ["IPv4 gateway address must be provided."]}),
    ({"ipv4_gateway_address": "10.0.0.1"},
     {"ipv4_static_address": ["IPv4 static address must be provided."]}),
    ({"ipv4_static_address": "10.0.0.1/24", "ipv4_gateway_address": "10.0.0.1"},
     {"ipv4_static_address": ["IPv4 static address cannot be the same as the gateway address."],
      "ipv4_gateway_address": ["IPv4 gateway address cannot be the same as the static address."]}),
    ({"ipv4_static_address": "10.0.0.0/24", "ipv4_gateway_address": "10.0.0.0", "ipv4_address_pool": "10.0.0.0/24"},
     {"ipv4_static_address": ["IPv4 static address cannot be the same as the pool address."],
      "ipv4_gateway_address": ["IPv4 gateway address cannot be the same as the pool address."]}),
    ({"ipv4_static_address": "10.0.0.0/24", "ipv4_address_pool": "10.0.0.0/24"},
     {"ipv4_gateway_address": ["IPv4 gateway address must be provided."],
      "ipv4_static_address": ["IPv4 static address cannot be the same as the pool address."]}),
    ({"ipv4_static_address": "10.0.0.1/24", "ipv4_gateway_address": "10.0.0.254", "ipv4_address_pool": "10.1.0.0/24"},
     {}),
    ({"ipv6_static_address": "2001:db8::1/64", "ipv6_gateway_address": "2001:db8::1"},
     {"ipv6_static_address": ["IPv6 static address cannot be the same as the gateway address."],
      "ipv6_gateway_address": ["IPv6 gateway address cannot be the same as the static address."]}),
    ({"ipv6_gateway_address": "2001:db8::", "ipv6_address_pool": "2001:db8::/64",
      "ipv4_static_address": "10.0.0.1/24", "ipv4_gateway_address": "10.0.0.2"},
     {"ipv6_static_address": ["IPv6 static address must be provided."],
      "ipv6_gateway_address": ["IPv6 gateway address cannot be the same as the pool address."]}),
])
def test_static_and_gateway_addresses(space, group, fields, expected):
    a = stored(space, group, **fields)
    for instance in (a, SpaceRoutingGroupVLANAssignment.objects.get(pk=a.pk)):  # as given, and as stored
        if expected:
            assert errors_of(instance) == expected
        else:
            assert instance.clean() is None


def test_every_check_runs_and_keys_keep_their_order(space, group):
    child = factories.space(parent=space)
    child.use_parent_routing_groups = False
    child.save()
    agg, trunk = trunked(group)
    factories.model("ovcore.VLANInterface").objects.create(node=agg, ifname="eth1.100", vlan_tag=100,
                                                           ethernet_interface=trunk)
    a = stored(child, group, ipv4_excluded_addresses=["10.0.0.1"], ipv6_address_pool="2001:db8::/64",
               ipv6_excluded_addresses=["2001:db9::1"], ipv4_static_address="10.0.0.1/24",
               ipv6_gateway_address="2001:db8::")
    errors = errors_of(a)
    assert list(errors) == ["routing_group", NON_FIELD_ERRORS, "ipv6_excluded_addresses", "vlan_id",
                            "ipv4_gateway_address", "ipv6_static_address", "ipv6_gateway_address"]
    assert len(errors["vlan_id"]) == 2


def test_unreadable_values_leave_the_report_to_the_fields(space, group):
    trunked(group)
    a = SpaceRoutingGroupVLANAssignment(mesh_plan=space.private_wan, routing_group=group, vlan_id="x",
                                        ipv4_address_pool="10.0.0.1/24", ipv4_excluded_addresses=["10.0.0.5"],
                                        ipv4_static_address="10.0.0.1/24", ipv4_gateway_address="10.0.0.1")
    assert errors_of(a) == {
        "ipv4_static_address": ["IPv4 static address cannot be the same as the gateway address."],
        "ipv4_gateway_address": ["IPv4 gateway address cannot be the same as the static address."],
    }
    with pytest.raises(ValidationError) as info:
        a.full_clean()
    assert {"vlan_id", "ipv4_address_pool"} <= set(info.value.message_dict)


def test_clean_changes_nothing(space, group, django_assert_max_num_queries):
    a = stored(space, group, ipv4_static_address="10.0.0.1/24")
    with django_assert_max_num_queries(20) as ctx:
        with pytest.raises(ValidationError):
            a.clean()
    assert not [q for q in ctx.captured_queries if not q["sql"].lstrip().upper().startswith("SELECT")]
