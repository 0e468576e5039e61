"""Validation of a mesh plan: the root-space rule and the revalidation of the
space's private WAN routing objects when the plan is switched on or off."""
from unittest import mock

import pytest
from django.core.exceptions import NON_FIELD_ERRORS, ValidationError
from django.db import connection
from django.test.utils import CaptureQueriesContext

import factories
from ovcore.models.connectedip import ConnectedIP
from ovcore.models.meshplan import MeshPlan
from ovcore.models.route import Route
from ovcore.utils import ValidationErrorCollection

pytestmark = pytest.mark.django_db

ROOT = "Enabling private WAN on the root space is not permitted."


def stored(space, enabled):
    """The space's plan as the form sees it: stored with `enabled`, loaded afresh."""
    factories.private_wan(space, enabled=enabled, mode="managed_mesh")
    return MeshPlan.objects.get(pk=space.private_wan_id)


def messages(excinfo):
    assert type(excinfo.value) is ValidationErrorCollection
    assert list(excinfo.value.error_dict) == [NON_FIELD_ERRORS]
    return excinfo.value.messages


def conflict_message(route, other_bond):
    return "When validating %s, route %s: %s is already routed to %s." % (
        route.bond, route, route.network, other_bond)


@pytest.fixture
def space():
    return factories.space(name="Branches")


def test_new_plan_is_not_checked(settings):
    settings.ALLOW_ROOT_PWAN = False
    plan = MeshPlan(enabled=True)
    plan.clean()
    assert not hasattr(plan, "_routing_objects")


@pytest.mark.parametrize("enabled, allowed, errors", [
    (True, False, [ROOT]),
    (True, True, []),
    (False, False, []),
])
def test_root_space_rule(settings, enabled, allowed, errors):
    settings.ALLOW_ROOT_PWAN = allowed
    plan = stored(factories.root_space(), enabled)
    if errors:
        with pytest.raises(ValidationError) as excinfo:
            plan.clean()
        assert messages(excinfo) == errors
    else:
        plan.clean()


def test_enabled_plan_below_the_root_passes(settings, space):
    settings.ALLOW_ROOT_PWAN = False
    stored(space, True).clean()


def test_unchanged_plan_revalidates_nothing(space):
    bond = factories.bond(space=space)
    factories.route(bond, include_private_wan=True)
    plan = stored(space, True)
    with CaptureQueriesContext(connection) as queries:
        plan.clean()
    assert not any("FOR UPDATE" in q["sql"] for q in queries.captured_queries)
    assert not hasattr(plan, "_routing_objects")
    earlier = [object()]
    plan._routing_objects = earlier
    plan.clean()
    assert plan._routing_objects is earlier


def test_enabling_on_the_root_gathers_every_error_root_first(settings):
    settings.ALLOW_ROOT_PWAN = False
    root = factories.root_space()
    bond, other = factories.bond(space=root), factories.bond(space=root)
    factories.route(other, network="172.31.1.0/24")  # routed already, not in the private WAN
    kept_route = factories.route(bond, network="172.31.2.0/24", include_private_wan=True)
    failing = factories.route(bond, network="172.31.1.0/24", include_private_wan=True)
    kept_ip = factories.connected_ip(bond, include_private_wan=True)
    factories.connected_ip(bond)  # not in the private WAN
    factories.route(factories.bond(space=factories.space()), include_private_wan=True)  # another space
    plan = stored(root, False)
    plan.enabled = True
    with pytest.raises(ValidationError) as excinfo:
        plan.clean()
    assert messages(excinfo) == [ROOT, conflict_message(failing, other)]
    assert [(type(o), o.pk) for o in plan._routing_objects] == [(Route, kept_route.pk), (ConnectedIP, kept_ip.pk)]
    # The objects were validated against this unsaved plan.
    assert plan.space.private_wan is plan
    assert all(o.bond.space is plan.space for o in plan._routing_objects)


def test_disabling_validates_every_object_without_private_wan(space):
    bond = factories.bond(space=space)
    route = factories.route(bond, network="172.30.0.0/24", include_private_wan=True)
    ip = factories.connected_ip(bond, ip="10.200.0.1/24", include_private_wan=True)
    plan = stored(space, True)
    plan.enabled = False
    with pytest.raises(ValidationError) as excinfo:
        plan.clean()
    # Leaving the private WAN, each object needs an allocation of the space.
    assert messages(excinfo) == [
        "When validating %s, route %s: 172.30.0.0/24 is not within an IP allocation of space Branches." % (
            bond, route),
        "When validating %s, connected IP %s: 10.200.0.0/24 is not within an IP allocation of space Branches." % (
            bond, ip),
    ]
    assert plan._routing_objects == []


def test_space_without_private_wan_objects_gets_an_empty_list(space):
    factories.route(factories.bond(space=space))
    plan = stored(space, False)
    plan.enabled = True
    plan.clean()
    assert plan._routing_objects == []


def test_only_the_first_message_of_an_object_is_used(space):
    bond = factories.bond(space=space)
    route = factories.route(bond, include_private_wan=True)
    plan = stored(space, False)
    plan.enabled = True
    with mock.patch.object(Route, "clean", side_effect=ValidationError(["first", "second"])) as clean:
        with pytest.raises(ValidationError) as excinfo:
            plan.clean()
    clean.assert_called_once_with(enabled=True)
    assert messages(excinfo) == ["When validating %s, route %s: first" % (bond, route)]


def test_other_errors_of_an_object_leave_at_once(settings):
    settings.ALLOW_ROOT_PWAN = False
    root = factories.root_space()
    factories.route(factories.bond(space=root), include_private_wan=True)
    plan = stored(root, False)
    plan.enabled = True
    with mock.patch.object(Route, "clean", side_effect=RuntimeError("broken")):
        with pytest.raises(RuntimeError, match="broken"):
            plan.clean()


def test_base_validation_error_reaches_the_caller_first(space):
    plan = stored(space, False)
    plan.enabled = True
    with mock.patch("ovconfig.configupdatemixin.ConfigSaveMixin.clean", side_effect=ValidationError("base")):
        with pytest.raises(ValidationError) as excinfo:
            plan.clean()
    assert excinfo.value.messages == ["base"]
    assert not hasattr(plan, "_routing_objects")


def test_plan_whose_row_is_gone(space):
    plan = stored(space, True)
    space.private_wan = None
    space.save()
    MeshPlan.objects.filter(pk=plan.pk).delete()
    with pytest.raises(MeshPlan.DoesNotExist):
        plan.clean()


def test_revalidated_rows_are_locked(space):
    factories.route(factories.bond(space=space), include_private_wan=True)
    plan = stored(space, False)
    plan.enabled = True
    with CaptureQueriesContext(connection) as queries:
        plan.clean()
    locking = [q["sql"] for q in queries.captured_queries if "FOR UPDATE" in q["sql"]]
    assert [("ovcore_route" in sql, "ovcore_connectedip" in sql) for sql in locking] == [
        (True, False), (False, True)]


@pytest.mark.django_db(transaction=True)
def test_a_change_can_be_validated_outside_a_transaction():
    space = factories.space()
    route = factories.route(factories.bond(space=space), include_private_wan=True)
    plan = stored(space, False)
    plan.enabled = True
    plan.clean()
    assert [o.pk for o in plan._routing_objects] == [route.pk]
