"""Saving a mesh plan: the revalidated routing objects, the receivers that
hand the change to the space's routers, aggregators and bonds, and the
refresh of the space VLAN interfaces after a change of mode or enabled."""
from unittest import mock

import pytest
from django.db.models.signals import post_save, pre_save

import factories
from framework import live_receivers
from ovconfig.configupdatemixin import ConfigSaveMixin
from ovcore.models import meshplan
from ovcore.models.bond import Bond
from ovcore.models.meshplan import MeshPlan, SpaceRoutingGroupVLANAssignment
from ovcore.models.space import Space
from ovnode.models.aggregator import Aggregator
from ovnode.models.bonder import Bonder
from ovnode.models.privatewanrouter import PrivateWANRouter

pytestmark = pytest.mark.django_db

USER = object()


class Log(list):
    def names(self):
        return [entry[0] for entry in self]

    def of(self, name):
        return [entry[1:] for entry in self if entry[0] == name]


@pytest.fixture
def log():
    """Records the calls the save makes to other members, in one order."""
    log = Log()

    def recorder(name):
        def record(self, *args, **kwargs):
            log.append((name, self, args))
        return record

    real_save_new = ConfigSaveMixin.save_new_configuration

    def save_new(self):
        if isinstance(self, MeshPlan):
            log.append(("baseline", self, ()))
        return real_save_new(self)

    patches = [
        mock.patch.object(Space, "handle_related_changes", recorder("space.handle_related_changes")),
        mock.patch.object(PrivateWANRouter, "meshplan_updated_handler", recorder("router.meshplan")),
        mock.patch.object(Aggregator, "meshplan_updated_handler", recorder("aggregator.meshplan"), create=True),
        mock.patch.object(Aggregator, "bond_updated_handler", recorder("aggregator.bond_updated"), create=True),
        mock.patch.object(Bonder, "meshplan_updated_handler", recorder("bonder.meshplan"), create=True),
        mock.patch.object(Bonder, "bond_updated_handler", recorder("bonder.bond_updated")),
        mock.patch.object(SpaceRoutingGroupVLANAssignment, "update_space_vlan_interfaces_for_aggregators",
                          recorder("refresh"), create=True),
        mock.patch.object(ConfigSaveMixin, "save_new_configuration", save_new),
    ]
    for p in patches:
        p.start()
    yield log
    for p in reversed(patches):
        p.stop()


def router(agg, **fields):
    return PrivateWANRouter.objects.create(name="pwr%d" % agg.pk, routing_group=agg.routing_group, **fields)


@pytest.fixture
def world():
    """A space whose plan is stored, with a bond on a primary and a secondary
    aggregator, a bond with a primary only, a router of the primary's group,
    and a VLAN assignment."""
    space = factories.space()
    primary, secondary = factories.aggregator(), factories.aggregator()
    with_secondary = factories.bond(primary, space=space, secondary_aggregator=secondary)
    primary_only = factories.bond(primary, space=space)
    pwr = router(primary)
    assignment = SpaceRoutingGroupVLANAssignment.objects.create(
        mesh_plan=space.private_wan, routing_group=primary.routing_group, vlan_id=10)
    plan = MeshPlan.objects.get(pk=space.private_wan_id)
    plan._user = USER
    return dict(space=space, plan=plan, primary=primary, secondary=secondary, bonds=[with_secondary, primary_only],
                router=pwr, assignment=assignment)


def pk_of(entries):
    return [entry[0].pk for entry in entries]


def test_receivers_are_connected_for_the_plan_only():
    assert meshplan.meshplan_pre_save in live_receivers(pre_save, MeshPlan)
    assert meshplan.meshplan_post_save in live_receivers(post_save, MeshPlan)
    assert meshplan.meshplan_post_save not in live_receivers(post_save, Bond)


def test_creating_a_plan_stores_only_the_baseline(log):
    plan = MeshPlan()
    plan.save()
    assert log.names() == ["baseline"]
    assert plan.get_stored_configuration() is not None
    assert not hasattr(plan, "_old_instance")


def test_unchanged_save_hands_the_diffs_to_the_nodes_that_stayed(world, log):
    plan = world["plan"]
    plan.save()
    assert log.names() == ["space.handle_related_changes", "router.meshplan", "aggregator.meshplan",
                           "aggregator.meshplan", "baseline"]
    assert log[0][1] is plan.space and log[0][2] == (USER,)
    (pwr, args), = log.of("router.meshplan")
    assert pwr.pk == world["router"].pk
    assert args[0] is plan and args[3] is USER
    assert sorted(pk_of(log.of("aggregator.meshplan"))) == sorted([world["primary"].pk, world["secondary"].pk])
    assert plan._old_instance.pk == plan.pk and plan._old_instance is not plan


def test_diffs_cover_the_changes_since_the_last_save(world, log):
    plan = world["plan"]
    plan.save()  # the baseline of the stored state
    plan.enabled = True
    plan.save()
    plan.save()
    diffs = [args[1:3] for _, args in log.of("router.meshplan")]
    assert diffs == [({}, {}), ({"enabled": True}, {"enabled": True}), ({}, {})]


def test_changing_the_mode_refreshes_after_the_nodes_heard(world, log):
    plan = world["plan"]
    plan.mode = MeshPlan.MODES.unmanaged
    plan.save()
    assert log.names() == ["space.handle_related_changes", "router.meshplan", "aggregator.meshplan",
                           "aggregator.meshplan", "baseline", "refresh"]
    assert log[-1][1].pk == world["assignment"].pk


def test_changing_enabled_tells_every_bond(world, log):
    plan = world["plan"]
    plan.enabled = True
    plan.save()
    names = log.names()
    bond_calls = [(name, entry_self, args) for name, entry_self, args in log
                  if name in ("bonder.meshplan", "bonder.bond_updated", "aggregator.bond_updated")]
    first, second = world["bonds"]
    assert [(name, s.pk) for name, s, _ in bond_calls] == [
        ("bonder.meshplan", first.bonder_id),
        ("bonder.bond_updated", first.bonder_id),
        ("aggregator.bond_updated", world["primary"].pk),
        ("aggregator.bond_updated", world["secondary"].pk),
        ("bonder.meshplan", second.bonder_id),
        ("bonder.bond_updated", second.bonder_id),
        ("aggregator.bond_updated", world["primary"].pk),
    ]
    assert bond_calls[0][2] == (plan, {"enabled": True}, {"enabled": True}, USER)
    bond, diff_v1, diff_v2, user = bond_calls[1][2]
    assert (bond.pk, diff_v1, user) == (first.pk, {"private_wan_enabled": True}, USER)
    assert diff_v1 is diff_v2
    assert names.index("aggregator.meshplan") < names.index("bonder.meshplan")
    assert names[-2:] == ["baseline", "refresh"]


def test_bonds_arrive_with_their_relations_loaded(world, log):
    plan = world["plan"]
    plan.enabled = True
    seen = []
    with mock.patch.object(Aggregator, "bond_updated_handler",
                           lambda self, bond, *a: seen.append(bond), create=True):
        plan.save()
    cache = seen[0]._prefetched_objects_cache
    assert {"legacymobilebroadbandleg_set", "pppoeleg_set", "dhcpleg_set", "staticleg_set",
            "flow_collectors"} <= set(cache)


def test_enabling_a_space_without_bonds_tells_no_bond(log):
    plan = factories.space().private_wan
    log.clear()
    plan.enabled = True
    plan.save()
    assert log.names() == ["space.handle_related_changes", "baseline"]


def test_nodes_that_joined_or_left_hear_only_from_the_space(world, log):
    """Between the snapshot and the write one aggregator (with its group's
    router) starts serving the space and another stops."""
    space = world["space"]
    joining, leaving = factories.aggregator(), factories.aggregator()
    other_space = factories.space()
    joining_bond = factories.bond(joining, space=other_space)
    leaving_bond = factories.bond(leaving, space=space)
    router(joining), router(leaving)
    real_cache_related = Space.cache_related

    def cache_related(self):
        real_cache_related(self)
        Bond.objects.filter(pk=joining_bond.pk).update(space=space)
        Bond.objects.filter(pk=leaving_bond.pk).update(space=other_space)

    plan = world["plan"]
    with mock.patch.object(Space, "cache_related", cache_related):
        plan.save()
    assert pk_of(log.of("router.meshplan")) == [world["router"].pk]
    assert sorted(pk_of(log.of("aggregator.meshplan"))) == sorted([world["primary"].pk, world["secondary"].pk])


def test_raw_save_does_nothing(world, log):
    plan = world["plan"]
    plan.enabled = True
    plan.save_base(raw=True)
    assert log.names() == []
    assert not hasattr(plan, "_old_instance")


class Saved:
    def __init__(self, log, name, error=None):
        self.log, self.name, self.error = log, name, error

    def save(self):
        self.log.append(("object.save", self.name, ()))
        if self.error:
            raise self.error


def test_routing_objects_are_saved_first_and_missing_ones_skipped(world, log):
    plan = world["plan"]
    objects = [Saved(log, "a"), Saved(log, "gone", Bond.DoesNotExist()), Saved(log, "b")]
    plan._routing_objects = objects
    plan.enabled = True
    plan.save()
    assert log.names()[:3] == ["object.save"] * 3
    assert [entry[1] for entry in log[:3]] == ["a", "gone", "b"]
    assert MeshPlan.objects.get(pk=plan.pk).enabled is True
    assert plan._routing_objects is objects
    plan.save()  # saved again: the list stays until the next clean replaces it
    assert [entry[1] for entry in log if entry[0] == "object.save"] == ["a", "gone", "b"] * 2


def test_a_failing_routing_object_stops_the_save_and_undoes_the_others(world, log):
    plan = world["plan"]
    bond = world["bonds"][0]
    route = factories.route(bond, include_private_wan=True)
    route.enabled = False

    class Broken:
        def save(self):
            raise RuntimeError("disk full")

    plan._routing_objects = [route, Broken()]
    plan.enabled = True
    with pytest.raises(RuntimeError, match="disk full"):
        plan.save()
    assert MeshPlan.objects.get(pk=plan.pk).enabled is False
    route.refresh_from_db()
    assert route.enabled is True
    assert log.names() == []


def test_real_routing_objects_from_clean_are_written(world, log):
    plan = world["plan"]
    route = factories.route(world["bonds"][0], include_private_wan=True)
    plan.enabled = True
    plan.clean()
    plan._routing_objects[0].next_hop = "192.0.2.77"
    plan.save()
    route.refresh_from_db()
    assert str(route.next_hop) == "192.0.2.77"


def test_a_handler_error_leaves_the_plan_as_it_was(world, log):
    plan = world["plan"]
    plan.enabled = True
    with mock.patch.object(Bonder, "meshplan_updated_handler", side_effect=RuntimeError("node gone"), create=True):
        with pytest.raises(RuntimeError, match="node gone"):
            plan.save()
    assert MeshPlan.objects.get(pk=plan.pk).enabled is False
    assert "baseline" not in log.names() and "refresh" not in log.names()


def test_plan_whose_row_is_gone_is_not_written(world, log):
    plan = world["plan"]
    space = world["space"]
    space.private_wan = None
    space.save()
    MeshPlan.objects.filter(pk=plan.pk).delete()
    with pytest.raises(MeshPlan.DoesNotExist):
        plan.save()
    assert not MeshPlan.objects.filter(pk=plan.pk).exists()


def test_save_arguments_reach_the_base_save(world, log):
    plan = world["plan"]
    plan.enabled, plan.mode = True, MeshPlan.MODES.unmanaged
    plan.save(update_fields=["mode"])
    stored = MeshPlan.objects.get(pk=plan.pk)
    assert (stored.enabled, stored.mode) == (False, "unmanaged")
