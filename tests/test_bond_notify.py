"""The aggregators of a bond's private WAN hear of its saves and deletes:
which ones compute a configuration update, and which space VLAN
assignments are refreshed before they do."""
from unittest import mock

import pytest
from django.db import models
from django.db.models.signals import post_save

import factories
from ovcore.models.bond import Bond

pytestmark = pytest.mark.django_db

Aggregator = factories.model("ovnode.Aggregator")
Assignment = factories.model("ovcore.SpaceRoutingGroupVLANAssignment")


@pytest.fixture
def calls():
    """One list of what the receivers asked for, in order: refreshes of VLAN
    assignments ("vlan", space, group) and updates ("update", aggregator, user)."""
    log = []

    def refresh(assignment, *args, **kwargs):
        assert not args and not kwargs
        log.append(("vlan", assignment.mesh_plan.space.name, assignment.routing_group.name))

    def update(agg, *args, **kwargs):
        log.append(("update", agg.name) + args + tuple(kwargs.items()))

    with mock.patch.object(Assignment, "update_space_vlan_interfaces_for_aggregators", refresh, create=True), \
            mock.patch.object(Aggregator, "computed_config_update_handler", update):
        yield log


@pytest.fixture
def mesh(calls):
    """A managed-mesh space S with VLAN assignments in three routing groups,
    a private-WAN space R in router mode, a space N without private WAN;
    bond `b` in S on A1 (rg1) with secondary A2 (rg2), and another bond of S
    on A4 (rg1). A3 (rg3) serves no bond yet."""
    rgs = {n: factories.routing_group(n) for n in ("rg1", "rg2", "rg3")}
    spaces = {"S": factories.space("S"), "R": factories.space("R"), "N": factories.space("N")}
    factories.private_wan(spaces["S"], mode="managed_mesh")
    factories.private_wan(spaces["R"], mode="with_pwan_routers")
    factories.private_wan(spaces["N"], enabled=False)
    # Stored as fixture rows, without the assignment save's own refresh.
    Assignment.objects.bulk_create(
        Assignment(mesh_plan=spaces[s].private_wan, routing_group=rgs[name], vlan_id=base + n)
        for n, name in enumerate(("rg1", "rg2", "rg3")) for s, base in (("S", 10), ("R", 20)))
    aggs = {name: factories.aggregator(name, routing_group_=rgs[rg])
            for name, rg in (("A1", "rg1"), ("A2", "rg2"), ("A3", "rg3"), ("A4", "rg1"))}
    b = factories.bond(aggs["A1"], secondary_aggregator=aggs["A2"], space=spaces["S"])
    factories.bond(aggs["A4"], space=spaces["S"])
    calls.clear()
    return {**spaces, **aggs, "b": b}


def refreshes(calls):
    return {c[1:] for c in calls if c[0] == "vlan"}


def updated(calls):
    return sorted(c[1] for c in calls if c[0] == "update")


def saved(bond, created=False, raw=False):
    post_save.send(sender=Bond, instance=bond, created=created, raw=raw, using="default", update_fields=None)


def write(bond, **changes):
    """Writes `changes` to the bond's row as a save would, then runs the
    post-save receivers with the stored copy taken before the write."""
    bond._old_instance = Bond.objects.get(pk=bond.pk)
    Bond.objects.filter(pk=bond.pk).update(**{k: getattr(v, "pk", v) if k.endswith("_id") else v
                                              for k, v in changes.items()})
    for name, value in changes.items():
        setattr(bond, name, value)
    saved(bond)


def test_a_new_bond_in_a_managed_mesh_refreshes_then_updates_each_aggregator_once(mesh, calls):
    factories.bond(mesh["A1"], secondary_aggregator=mesh["A2"], space=mesh["S"])
    assert refreshes(calls) == {("S", "rg1"), ("S", "rg2")}
    assert updated(calls) == ["A1", "A2", "A4"]
    assert [c[0] for c in calls] == ["vlan"] * 2 + ["update"] * 3
    assert all(c[2:] == (None,) for c in calls if c[0] == "update")


# (changes to bond b, VLAN refreshes, aggregators that update)
CHANGES = {
    "nothing relevant": ({"note": "renamed"}, set(), []),
    "current aggregator only": ({"current_aggregator": "A2"}, set(), ["A1", "A2"]),
    "secondary removed": ({"secondary_aggregator": None}, {("S", "rg1"), ("S", "rg2")}, ["A1", "A2", "A4"]),
    "primary changed": ({"aggregator": "A3"}, {("S", "rg1"), ("S", "rg2"), ("S", "rg3")},
                        ["A1", "A2", "A3", "A4"]),
    # The new space has no private WAN: only the old state counts.
    "space to no private WAN": ({"space": "N"}, set(), ["A1", "A2", "A4"]),
    "space to no private WAN and primary changed": ({"space": "N", "aggregator": "A3"},
                                                    {("S", "rg1"), ("S", "rg2")}, ["A1", "A2", "A4"]),
    # Only the managed mesh of the two spaces has its VLANs refreshed.
    "space to router mode and primary changed": ({"space": "R", "aggregator": "A3"},
                                                 {("S", "rg1"), ("S", "rg2"), ("S", "rg3")},
                                                 ["A1", "A2", "A3", "A4"]),
    "space to router mode, aggregators kept": ({"space": "R"}, set(), ["A1", "A2", "A4"]),
}


@pytest.mark.parametrize("changes, vlans, aggs", CHANGES.values(), ids=CHANGES.keys())
def test_changes_of_a_stored_bond(mesh, calls, changes, vlans, aggs):
    b = mesh["b"]
    b._user = "operator"
    write(b, **{k: (mesh[v] if isinstance(v, str) and k != "note" else v) for k, v in changes.items()})
    assert refreshes(calls) == vlans
    assert updated(calls) == aggs
    assert all(c[2:] == ("operator",) for c in calls if c[0] == "update")
    kinds = [c[0] for c in calls]
    assert kinds == sorted(kinds, key=lambda k: k != "vlan")


@pytest.mark.parametrize("setup, raw", [
    ({"_notify_aggregators": False}, False),
    ({}, True),
])
def test_saves_that_notify_nobody(mesh, calls, setup, raw):
    b = mesh["b"]
    b.__dict__.update(setup)
    saved(b, created=True, raw=raw)
    assert calls == []


def test_a_bond_without_the_notify_flag_notifies(mesh, calls):
    b = mesh["b"]
    assert "_notify_aggregators" not in b.__dict__
    saved(b, created=True)
    assert updated(calls) == ["A1", "A2", "A4"]


def test_stored_bond_without_a_stored_copy_notifies_nobody(mesh, calls):
    saved(mesh["b"])
    assert calls == []


def test_a_new_bond_without_private_wan_notifies_nobody(mesh, calls):
    factories.bond(mesh["A1"], secondary_aggregator=mesh["A2"], space=mesh["N"])
    assert calls == []


def test_a_space_without_private_wan_settings_is_an_error(mesh, calls):
    b = mesh["b"]
    b.space.private_wan = None
    with pytest.raises(AttributeError):
        saved(b, created=True)
    assert calls == []


@pytest.fixture
def deletable(mesh, calls):
    """Bond b of S runs on A2 (primary A1); two more bonds of S use A4."""
    b = mesh["b"]
    Bond.objects.filter(pk=b.pk).update(current_aggregator=mesh["A2"])
    b.refresh_from_db()
    factories.bond(mesh["A4"], space=mesh["S"])
    calls.clear()
    return b


def test_delete_updates_the_spaces_primaries_and_the_current_aggregator(mesh, deletable, calls):
    deletable._user = "operator"
    models.Model.delete(deletable)
    assert updated(calls) == ["A2", "A4"]
    assert all(c[2:] == ("operator",) for c in calls)


def test_delete_through_a_query_passes_no_user(mesh, deletable, calls):
    Bond.objects.filter(pk=deletable.pk).delete()
    assert sorted(c[1:] for c in calls) == [("A2", None), ("A4", None)]


def test_delete_without_private_wan_updates_nobody(mesh, calls):
    b = factories.bond(mesh["A1"], space=mesh["N"])
    models.Model.delete(b)
    assert calls == []
