"""The aggregator's own allocation and its save: routing-group moves and
WireGuard key changes announced by name, in order, with the acting user."""
from unittest import mock

import pytest

import factories
from ovcore.models.delegatedipallocation import DelegatedIPAllocation
from ovcore.models.ipallocation import IPAllocation, RoutingGroupIPAllocation
from ovnode.models.aggregator import Aggregator

pytestmark = pytest.mark.django_db

WG_KEY = "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXphYmNkZWY="


# ---------------------------------------------------------------- allocation


@pytest.fixture
def allocated():
    """A space with an allocation given to one routing group, and a
    delegation of part of it to a space below."""
    space = factories.space()
    group = factories.routing_group()
    allocation = IPAllocation.objects.create(space=space, network="10.60.0.0/16")
    RoutingGroupIPAllocation.objects.create(routing_group=group, ip_allocation=allocation)
    child = factories.space(parent=space)
    delegation = DelegatedIPAllocation.objects.create(allocation=allocation, space=child, network="10.60.8.0/24")
    previous = IPAllocation.objects.create(space=space, network="10.99.0.0/16")
    return space, child, group, allocation, delegation, previous


@pytest.mark.parametrize(
    "case, ip, in_child, with_group, expected",
    [
        ("covered and given to the group", "10.60.1.1", False, True, "allocation"),
        ("covered by a delegation of the space", "10.60.8.1", True, True, "delegation"),
        ("not covered in the space", "10.61.0.1", False, True, "previous"),
        ("covered, of another group", "10.60.1.1", False, "other", "previous"),
        ("no routing group", "10.60.1.1", False, False, None),
        ("no address", None, False, True, None),
        ("empty address", "", False, True, None),
    ],
)
def test_clean_allocation(allocated, case, ip, in_child, with_group, expected):
    space, child, group, allocation, delegation, previous = allocated
    agg = Aggregator(ip=ip, space=child if in_child else space)
    if with_group == "other":
        agg.routing_group = factories.routing_group()
    elif with_group:
        agg.routing_group = group
    agg.allocation = previous
    assert agg.clean_allocation() is None
    wanted = {"allocation": allocation, "delegation": delegation, "previous": previous, None: None}[expected]
    assert agg.allocation == wanted
    assert type(agg.allocation) is type(wanted)


def test_clean_allocation_lets_other_errors_through(allocated):
    space, _, group, *_ = allocated
    agg = Aggregator(ip="10.60.1.1", space=space, routing_group=group)
    with mock.patch("ovnode.models.aggregator.validate_allocated_in_space", side_effect=LookupError("db down")):
        with pytest.raises(LookupError):
            agg.clean_allocation()


# ---------------------------------------------------------------- save


@pytest.fixture
def recorder():
    """Records the routing-group handlers and configuration updates in one
    sequence, with what the database holds when each is called."""
    calls = mock.Mock()

    def stored_group(agg):
        return Aggregator.objects.filter(pk=agg.pk).values_list("routing_group_id", flat=True).first()

    def pre(self, old_instance):
        calls.pre(self.pk, old_instance.routing_group_id, stored_group(self))

    def changed(self, old_instance, user):
        calls.changed(self.pk, old_instance.routing_group_id, user, stored_group(self))

    def computed(self, *args):
        calls.computed(self.pk, *args)

    with mock.patch.object(Aggregator, "aggregator_routing_group_changed_handler_pre", pre, create=True), \
            mock.patch.object(Aggregator, "aggregator_routing_group_changed_handler", changed, create=True), \
            mock.patch.object(Aggregator, "computed_config_update_handler", computed):
        yield calls


def test_first_save_calls_nothing(recorder):
    agg = Aggregator(name="new", ip="192.0.2.40", routing_group=factories.routing_group(), wireguard_key=WG_KEY)
    agg.save()
    assert Aggregator.objects.filter(pk=agg.pk).exists()
    assert recorder.mock_calls == []


def test_save_without_move_or_new_key_calls_nothing(recorder):
    agg = factories.aggregator()
    agg.name = "renamed"
    agg.save()
    assert recorder.mock_calls == []


@pytest.mark.parametrize("user", ["operator", None])
def test_routing_group_move_is_announced_around_the_write(recorder, user):
    agg = factories.aggregator()
    old, new = agg.routing_group_id, factories.routing_group()
    if user is not None:
        agg._user = user  # a missing _user reads as no user
    agg.routing_group = new
    agg.save()
    assert recorder.mock_calls == [
        mock.call.pre(agg.pk, old, old),
        mock.call.changed(agg.pk, old, user, new.pk),
    ]


@pytest.mark.parametrize(
    "update_fields, announced",
    [
        (["name"], False),
        ([], False),
        (["routing_group"], True),
        (["routing_group_id", "name"], True),
    ],
)
def test_update_fields_decide_whether_a_move_is_announced(recorder, update_fields, announced):
    agg = factories.aggregator()
    old, new = agg.routing_group_id, factories.routing_group()
    agg.routing_group = new
    agg.save(update_fields=update_fields)
    stored = Aggregator.objects.get(pk=agg.pk).routing_group_id
    assert stored == (new.pk if announced else old)
    assert [c[0] for c in recorder.mock_calls] == (["pre", "changed"] if announced else [])


def test_update_fields_given_by_position_count_too(recorder):
    agg = factories.aggregator()
    agg.routing_group = factories.routing_group()
    agg.save(False, False, None, ["name"])
    assert recorder.mock_calls == []


def test_new_wireguard_key_asks_every_aggregator_without_user(recorder):
    first = factories.aggregator(name="a-first")
    agg = factories.aggregator(name="b-second")
    agg._user = "operator"
    agg.wireguard_key = WG_KEY
    agg.save()
    expected = [mock.call.computed(pk, None) for pk in Aggregator.objects.values_list("pk", flat=True)]
    assert {first.pk, agg.pk} <= {c.args[0] for c in expected}
    assert recorder.mock_calls == expected


def test_move_and_new_key_announce_the_move_first(recorder):
    agg = factories.aggregator()
    agg.routing_group = factories.routing_group()
    agg.wireguard_key = WG_KEY
    agg.save()
    names = [c[0] for c in recorder.mock_calls]
    assert names[:2] == ["pre", "changed"] and set(names[2:]) == {"computed"} and len(names) > 2


def test_save_of_a_missing_row_fails_before_writing(recorder):
    agg = factories.aggregator()
    ghost = Aggregator(id=agg.pk + 1000, name="ghost", ip="192.0.2.250", routing_group=agg.routing_group)
    count = Aggregator.objects.count()
    with pytest.raises(Aggregator.DoesNotExist):
        ghost.save()
    assert Aggregator.objects.count() == count
    assert recorder.mock_calls == []


def test_failing_pre_handler_stops_the_write():
    agg = factories.aggregator()
    old = agg.routing_group_id
    agg.routing_group = factories.routing_group()
    with mock.patch.object(Aggregator, "aggregator_routing_group_changed_handler_pre", create=True,
                           side_effect=RuntimeError("refused")):
        with pytest.raises(RuntimeError):
            agg.save()
    assert Aggregator.objects.get(pk=agg.pk).routing_group_id == old
