"""What routing code asks of a bond: routing delegations after a move to
another space, and whether its bonder needs the tunnel-bypass routing."""
from unittest import mock

import pytest
from django.db import DatabaseError, connection
from django.test.utils import CaptureQueriesContext

import factories
from ovcore.models import ConnectedIP, DelegatedIPAllocation, IPAllocation
from ovcore.models.bond import Bond

pytestmark = pytest.mark.django_db


def routing_objects(objects):
    """Stands in for the bond's routing objects needing allocations; counts
    how often the bond reads them."""
    reads = []

    def get(self):
        reads.append(self)
        return iter(objects)

    return mock.patch.object(Bond, "routing_objects_requiring_allocations", new=property(get), create=True), reads


def recorder(calls, name, error=None):
    obj = mock.Mock(name=name)

    def update(old_space):
        calls.append((name, old_space))
        if error:
            raise error

    obj.update_routing_delegations.side_effect = update
    return obj


def test_same_space_touches_no_routing_object():
    b = factories.bond()
    calls = []
    patch, reads = routing_objects([recorder(calls, "cip")])
    with patch:
        assert b.update_routing_delegations(Bond.objects.get(pk=b.pk).space) is None
        b.update_routing_delegations(old_space=b.space)
    assert calls == [] and reads == []


def test_moved_bond_tells_each_routing_object_in_order():
    old, new = factories.space(), factories.space()
    b = factories.bond(space=old)
    b.space = new
    calls = []
    patch, reads = routing_objects([recorder(calls, "cip"), recorder(calls, "cpenat"), recorder(calls, "route")])
    with patch:
        assert b.update_routing_delegations(old) is None
    assert calls == [("cip", old), ("cpenat", old), ("route", old)] and len(reads) == 1


def test_moved_bond_without_routing_objects_makes_no_call():
    b = factories.bond(space=factories.space())
    patch, reads = routing_objects([])
    with patch:
        b.update_routing_delegations(factories.root_space())
    assert len(reads) == 1


def test_an_error_ends_the_walk():
    b = factories.bond(space=factories.space())
    calls = []
    objects = [recorder(calls, "first"), recorder(calls, "second", DatabaseError("lost")), recorder(calls, "third")]
    patch, _ = routing_objects(objects)
    with patch, pytest.raises(DatabaseError):
        b.update_routing_delegations(factories.root_space())
    assert [name for name, _ in calls] == ["first", "second"]


def test_a_move_to_a_child_space_delegates_the_connected_ip():
    parent = factories.space()
    child = factories.space(parent=parent)
    parent.refresh_from_db()  # its place in the tree moved when the child came
    b = factories.bond(space=parent)
    allocation = IPAllocation.objects.create(space=parent, network="10.9.0.0/16")
    cip = ConnectedIP.objects.get(pk=factories.connected_ip(b, ip="10.9.1.1/24").pk)
    b.space = child
    cip.bond = b
    patch, _ = routing_objects([cip])
    with patch:
        b.update_routing_delegations(parent)
    delegation = DelegatedIPAllocation.objects.get(space=child)
    assert delegation.allocation == allocation
    cip.refresh_from_db()
    assert cip._delegation_id == delegation.pk


def test_update_routing_delegations_needs_the_old_space():
    with pytest.raises(TypeError):
        factories.bond().update_routing_delegations()


# --------------------------------------------------------------- tunnel bypass

@pytest.mark.parametrize("profile, legs, expected", [
    (False, [(True, "active")], False),
    (True, [], False),
    (True, [(True, "idle"), (True, "offline")], False),
    (True, [(False, "active"), (True, "idle")], False),
    (True, [(True, "idle"), (True, "active")], True),
])
def test_tunnel_bypass_configured(profile, legs, expected):
    b = factories.bond(classification_profile=factories.classification_profile() if profile else None)
    for bypass, mode in legs:
        factories.leg(b, tunnel_bypass_enabled=bypass, link_mode=mode)
    # Only this bond's legs count.
    factories.leg(factories.bond(), tunnel_bypass_enabled=True)
    b = Bond.objects.select_related("classification_profile").get(pk=b.pk)
    with CaptureQueriesContext(connection) as ctx:
        assert b.tunnel_bypass_configured() is expected
    # No profile: the legs are not asked; else one existence query.
    assert len(ctx.captured_queries) == (1 if profile else 0)


def test_tunnel_bypass_follows_the_legs_of_the_moment():
    b = factories.bond(classification_profile=factories.classification_profile())
    leg = factories.leg(b, tunnel_bypass_enabled=True, link_mode="idle")
    assert not b.tunnel_bypass_configured()
    leg.link_mode = "active"
    leg.save()
    assert b.tunnel_bypass_configured()
