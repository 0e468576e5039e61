"""Validation of a bond: settings, leg timings, aggregators, profiles and
flow collectors; for a stored bond also its routing objects, legs and
current aggregator against the stored copy; the flow-collector checks that
the rest of the server calls."""
from unittest import mock

import pytest
from django.core.exceptions import NON_FIELD_ERRORS, ValidationError
from django.db import connection
from django.test.utils import CaptureQueriesContext

import factories
from flowcollection.models import FlowCollector, FlowCollectorBondAssignment
from ovcore.models import bond as bond_module
from ovcore.models.connectedip import ConnectedIP
from ovcore.models.leg import ProviderProfile
from ovcore.models.routingobject import RoutingObject
from ovcore.models.space import Space

pytestmark = pytest.mark.django_db

Bond = bond_module.Bond

CURRENT = "The current aggregator must be either the primary or secondary aggregator."


@pytest.fixture(autouse=True)
def set_current_aggregator():
    """The save path's chooser of the current aggregator; recorded here,
    leaving the bond's current aggregator as the test set it."""
    chooser = mock.Mock(return_value=None)

    def _set_current_aggregator(self, old_bond):
        return chooser(self, old_bond)

    with mock.patch.object(Bond, "_set_current_aggregator", _set_current_aggregator, create=True):
        yield chooser


def errors_of(bond):
    """The message dict `clean` raised, or {} when it passed."""
    try:
        bond.clean()
    except ValidationError as e:
        return e.message_dict
    return {}


def only_valid(prop, *allowed):
    """Makes the space offer only `allowed` in one of its collections."""
    return mock.patch.object(Space, prop, new_callable=mock.PropertyMock, return_value=list(allowed))


@pytest.fixture
def space():
    return factories.space()


@pytest.fixture
def new_bond(space):
    agg = factories.aggregator()
    return Bond(space=space, aggregator=agg, current_aggregator=agg, bonder=factories.bonder())


@pytest.fixture
def stored(space):
    return Bond.objects.get(pk=factories.bond(space=space).pk)


def test_valid_new_and_stored_bonds_pass(new_bond, stored):
    assert errors_of(new_bond) == {}
    assert errors_of(stored) == {}


@pytest.mark.parametrize("pair", ["regular", "failover"])
@pytest.mark.parametrize("ping, fail, fails", [(100, 100, True), (100, 99, True), (100, 101, False)])
def test_leg_fail_time_must_exceed_ping_time(new_bond, pair, ping, fail, fails):
    setattr(new_bond, "%s_leg_ping_time" % pair, ping)
    setattr(new_bond, "%s_leg_fail_time" % pair, fail)
    expected = {"%s_leg_fail_time" % pair: ["%s leg fail time must be greater than the ping time." % pair.title()]}
    assert errors_of(new_bond) == (expected if fails else {})


INVALID_PROFILE = "Invalid administrative profile"


# None is no profile to check, but the column cannot hold it.
@pytest.mark.parametrize("profile, message", [(None, "This field cannot be null."), ("", INVALID_PROFILE),
                                              ("unknown", INVALID_PROFILE), ("Default", None)])
def test_administrative_profile_of_a_new_bond(new_bond, profile, message):
    from ovsettings.models import Settings

    settings_row = Settings.get()
    settings_row.administrative_profiles = ["Default"]
    settings_row.save()
    new_bond.administrative_profile = profile
    assert errors_of(new_bond) == ({"administrative_profile": [message]} if message else {})


def test_administrative_profile_of_a_stored_bond_is_not_checked(stored):
    stored.administrative_profile = "unknown"
    assert errors_of(stored) == {}


def test_secondary_equal_to_primary_reports_only_that(new_bond, space):
    new_bond.secondary_aggregator = new_bond.aggregator
    with only_valid("valid_aggregators"):
        errors = errors_of(new_bond)
    assert errors["secondary_aggregator"] == [
        "The bond's secondary aggregator must be different from its primary aggregator."]
    assert errors["aggregator"] == ["The bond's aggregator is not valid for the space %s" % space.name]


def test_aggregators_in_different_spaces(new_bond):
    other_space = factories.space()
    owner = factories.space()
    new_bond.aggregator.routing_group.space = owner
    new_bond.aggregator.routing_group.save()
    new_bond.secondary_aggregator = factories.aggregator(space=other_space)
    # Only the first of the two pair checks reports, though the routing
    # groups' spaces differ too.
    assert errors_of(new_bond)[NON_FIELD_ERRORS] == [
        "The primary and secondary aggregator must be in the same space."]


@pytest.mark.parametrize("same_owner, fails", [(True, False), (False, True)])
def test_routing_groups_of_the_pair_must_share_a_space(new_bond, same_owner, fails):
    owner = factories.space()
    secondary = factories.aggregator()
    for group, group_space in ((new_bond.aggregator.routing_group, owner),
                               (secondary.routing_group, owner if same_owner else None)):
        group.space = group_space
        group.save()
    new_bond.secondary_aggregator = secondary
    expected = ["The primary aggregator routing group and secondary aggregator routing group must be in the same "
                "space."]
    assert errors_of(new_bond).get(NON_FIELD_ERRORS) == (expected if fails else None)


def test_aggregators_and_profiles_not_offered_by_the_space(new_bond, space):
    new_bond.secondary_aggregator = factories.aggregator()
    new_bond.qos_profile = factories.qos_profile()
    new_bond.classification_profile = factories.classification_profile()
    with only_valid("valid_aggregators"), only_valid("valid_qos_profiles"), \
            only_valid("valid_classification_profiles"):
        errors = errors_of(new_bond)
    name = space.name
    assert errors == {
        "aggregator": ["The bond's aggregator is not valid for the space %s" % name],
        "secondary_aggregator": ["The bond's secondary aggregator is not valid for the space %s" % name],
        "qos_profile": ["The bond's QoS profile is not valid for the space %s" % name],
        "classification_profile": ["The bond's classification profile is not valid for the space %s" % name],
    }


def test_missing_primary_skips_its_checks_but_still_tests_the_secondary(space, set_current_aggregator):
    secondary = factories.aggregator()
    bond = Bond(space=space, secondary_aggregator=secondary, bonder=factories.bonder())
    with only_valid("valid_aggregators"), mock.patch.object(bond_module, "validate_wrr") as wrr:
        errors = errors_of(bond)
    assert errors == {"secondary_aggregator": [
        "The bond's secondary aggregator is not valid for the space %s" % space.name]}
    wrr.assert_not_called()


def test_stored_flow_collectors_not_offered_by_the_space(stored, space):
    collectors = [FlowCollector.objects.create(name=n, address="192.0.2.9") for n in ("fc-a", "fc-b", "fc-c")]
    for collector in collectors:
        FlowCollectorBondAssignment.objects.create(bond=stored, flow_collector=collector)
    with only_valid("valid_flow_collectors", collectors[1]):
        errors = errors_of(stored)
    assert errors == {"flow_collectors": [
        "Flow collector fc-a is not valid for the space %s" % space.name,
        "Flow collector fc-c is not valid for the space %s" % space.name,
    ]}


def test_archived_space_raises_alone(stored, space):
    space.archived = True
    space.save()
    stored.space = space
    stored.regular_leg_fail_time = stored.regular_leg_ping_time
    with pytest.raises(ValidationError) as raised:
        stored.clean()
    assert not hasattr(raised.value, "error_dict")
    assert raised.value.messages == [
        "This bond cannot be moved to the space %s because that space has been deleted." % space.name]


class TestWeightedRoundRobin:
    def test_runs_for_wrr_with_a_primary_and_its_error_leaves_at_once(self, new_bond):
        new_bond.regular_leg_fail_time = new_bond.regular_leg_ping_time
        with mock.patch.object(bond_module, "validate_wrr", side_effect=ValidationError("leg speeds")) as wrr:
            with pytest.raises(ValidationError) as raised:
                new_bond.clean()
        wrr.assert_called_once_with(new_bond)
        assert raised.value.messages == ["leg speeds"]

    def test_not_run_for_other_balancing(self, new_bond):
        new_bond.balancing = "flowlet"
        with mock.patch.object(bond_module, "validate_wrr") as wrr:
            new_bond.clean()
        wrr.assert_not_called()


class TestCurrentAggregator:
    @pytest.fixture
    def pair(self, stored):
        stored.secondary_aggregator = factories.aggregator()
        return stored

    @pytest.mark.parametrize("with_secondary, current, fails", [
        (False, "primary", False),
        (False, "secondary", True),
        (True, "primary", False),
        (True, "secondary", False),
        (True, "other", True),
    ])
    def test_must_be_primary_or_secondary(self, pair, with_secondary, current, fails):
        other = factories.aggregator()
        secondary = pair.secondary_aggregator
        pair.current_aggregator = {"primary": pair.aggregator, "secondary": secondary, "other": other}[current]
        if not with_secondary:
            pair.secondary_aggregator = None
        assert errors_of(pair).get(NON_FIELD_ERRORS) == ([CURRENT] if fails else None)

    def test_chooser_runs_with_the_stored_copy_before_the_check(self, stored, set_current_aggregator):
        other = factories.aggregator()

        def choose(bond, old_bond):
            assert old_bond.pk == bond.pk and old_bond is not bond
            bond.current_aggregator = other

        set_current_aggregator.side_effect = choose
        assert errors_of(stored) == {NON_FIELD_ERRORS: [CURRENT]}


class TestAllocationsOnAggregatorChange:
    @pytest.fixture
    def objects(self, stored):
        return [factories.connected_ip(stored, ip="10.9.%d.1/24" % i) for i in range(2)]

    @pytest.fixture
    def validate(self):
        def check(obj):
            if str(obj.ip) == "10.9.1.1/24":
                raise ValidationError(["no allocation", "not in group"])

        with mock.patch.object(RoutingObject, "validate_allocation", autospec=True, side_effect=check) as v:
            yield v

    @pytest.mark.parametrize("change, runs", [
        ("primary", True), ("add_secondary", True), ("remove_secondary", False), ("none", False)])
    def test_which_changes_validate_allocations(self, stored, objects, validate, change, runs):
        if change == "remove_secondary":
            Bond.objects.filter(pk=stored.pk).update(secondary_aggregator=factories.aggregator())
        elif change == "primary":
            stored.aggregator = stored.current_aggregator = factories.aggregator()
        elif change == "add_secondary":
            stored.secondary_aggregator = factories.aggregator()
        errors = errors_of(stored)
        assert [call.args[0].pk for call in validate.call_args_list] == ([o.pk for o in objects] if runs else [])
        expected = ["Error validating connected IP 10.9.1.1/24: no allocation; not in group."]
        assert errors.get(NON_FIELD_ERRORS) == (expected if runs else None)

    def test_current_aggregator_message_replaces_gathered_ones(self, stored, objects, validate):
        stored.aggregator = factories.aggregator()
        assert errors_of(stored) == {NON_FIELD_ERRORS: [CURRENT]}

    def test_other_errors_of_the_check_propagate(self, stored, objects):
        stored.aggregator = stored.current_aggregator = factories.aggregator()
        with mock.patch.object(RoutingObject, "validate_allocation", side_effect=KeyError("boom")):
            with pytest.raises(KeyError):
                stored.clean()


class TestSpaceMove:
    @pytest.fixture
    def parent(self):
        return factories.space()

    @pytest.fixture
    def bond(self, parent):
        return Bond.objects.get(pk=factories.bond(space=parent).pk)

    def moved(self, bond, target):
        bond.space = target
        return errors_of(bond)

    @pytest.mark.parametrize("below, fails", [(True, False), (False, True)])
    def test_routing_objects_tie_the_bond_below_its_space(self, bond, parent, below, fails):
        factories.connected_ip(bond)
        target = factories.space(parent=parent if below else None)
        with mock.patch.object(RoutingObject, "get_delegation_or_allocation", return_value=object()):
            errors = self.moved(bond, target)
        expected = ["This bond can only be moved to a space below its current space because there are connected "
                    "IPs, CPE NAT IPs, or routes defined."]
        assert errors.get("space") == (expected if fails else None)

    def test_objects_outside_valid_networks(self, bond, parent):
        first = factories.connected_ip(bond)
        second = factories.route(bond)
        target = factories.space(parent=parent)
        with mock.patch.object(RoutingObject, "get_delegation_or_allocation", return_value=None):
            errors = self.moved(bond, target)
        assert errors == {"space": [
            "This bond cannot be moved to another space because connected IP %s is not within a valid delegated "
            "or allocated network." % first.id,
            "This bond cannot be moved to another space because route %s is not within a valid delegated or "
            "allocated network." % second.id,
        ]}

    def test_mobile_broadband_provider_not_offered(self, bond):
        allowed, refused = (ProviderProfile.objects.create(name=n) for n in ("p-ok", "p-refused"))
        factories.mobilebroadband_leg(bond, provider=allowed, up_speed=10, down_speed=10)
        factories.mobilebroadband_leg(bond, provider=refused, up_speed=10, down_speed=10)
        target = factories.space(name="target")
        with only_valid("valid_provider_profiles", allowed):
            errors = self.moved(bond, target)
        assert errors == {"space": [
            "This bond cannot be moved to target because it has a mobile broadband leg with a provider that is "
            "invalid for this space."]}

    def test_conflicts_in_the_new_space_in_object_order(self, bond):
        target = factories.space()
        there = factories.bond(space=target)
        factories.connected_ip(there, ip="10.7.0.1/24")
        factories.connected_ip(there, ip="10.8.0.1/24")
        factories.route(there, network="172.31.0.0/24")
        mine = [factories.connected_ip(bond, ip="10.7.0.9/24", enabled=False),
                factories.connected_ip(bond, ip="10.8.0.9/24")]
        factories.route(bond, network="172.31.0.0/24")
        with mock.patch.object(RoutingObject, "get_delegation_or_allocation", return_value=object()):
            errors = self.moved(bond, target)
        messages = errors[NON_FIELD_ERRORS]
        assert [m.split(":")[0] for m in messages] == [
            "Error validating connected IP %s" % mine[0].ip,
            "Error validating connected IP %s" % mine[1].ip,
            "Error validating route 172.31.0.0/24",
        ]
        assert messages[0] == "Error validating connected IP 10.7.0.9/24: 10.7.0.9/24 overlaps connected IP " \
                              "10.7.0.1/24.."

    def test_clean_writes_nothing(self, bond):
        factories.connected_ip(bond)
        target = factories.space()
        bond.secondary_aggregator = factories.aggregator()
        with CaptureQueriesContext(connection) as queries, \
                mock.patch.object(RoutingObject, "get_delegation_or_allocation", return_value=None):
            errors = self.moved(bond, target)
        assert errors
        assert all(q["sql"].lstrip().upper().startswith("SELECT") for q in queries.captured_queries)

    def test_no_move_runs_none_of_the_move_checks(self, bond):
        factories.connected_ip(bond)
        with mock.patch.object(ConnectedIP, "clean_conflicting_ips") as conflicts, \
                mock.patch.object(RoutingObject, "get_delegation_or_allocation") as lookup:
            assert errors_of(bond) == {}
        conflicts.assert_not_called()
        lookup.assert_not_called()


def test_stored_row_gone_propagates(stored):
    Bond.objects.filter(pk=stored.pk).delete()
    with pytest.raises(Bond.DoesNotExist):
        stored.clean()


class TestFlowCollectorChecks:
    @pytest.fixture
    def collectors(self):
        return [FlowCollector.objects.create(name=n, address="192.0.2.9") for n in ("fc-a", "fc-b", "fc-c")]

    def test_space_missing_fails_even_for_no_collectors(self):
        with pytest.raises(ValidationError) as raised:
            Bond.validate_flow_collectors_space([], None)
        assert raised.value.message_dict == {"flow_collectors": ["Not a valid space"]}

    @pytest.mark.parametrize("offered, expected", [
        ((0, 1, 2), []),
        ((1,), ["fc-a", "fc-c"]),
        ((), ["fc-a", "fc-b", "fc-c"]),
    ])
    def test_each_collector_not_offered(self, space, collectors, offered, expected):
        with only_valid("valid_flow_collectors", *[collectors[i] for i in offered]):
            try:
                Bond.validate_flow_collectors_space(iter(collectors), space=space)
                raised = []
            except ValidationError as e:
                raised = e.message_dict["flow_collectors"]
        assert raised == ["A flow collector (%s) enabled on the bond is not valid for the space %s" % (n, space.name)
                          for n in expected]

    def test_method_checks_against_the_bonds_space(self, new_bond, space, collectors):
        with mock.patch.object(Bond, "validate_flow_collectors_space") as check:
            assert new_bond.validate_flow_collectors(collectors) is None
        check.assert_called_once_with(collectors, space)
        with only_valid("valid_flow_collectors"), pytest.raises(ValidationError):
            new_bond.validate_flow_collectors(collectors[:1])
        assert Bond.validate_flow_collectors_space(iter([]), space) is None
