"""`full_clean()` of the four modules' models with bad input as a form or an
API handler sends it: always a `ValidationError` naming the field, never
another error, and never a value that passes and then breaks the save."""
import math

import pytest
from django.core.exceptions import NON_FIELD_ERRORS, ValidationError

import factories

pytestmark = pytest.mark.django_db

MISSING = 2 ** 31 - 1  # no row has this id
FINITE = "Enter a finite number."
NULL = "This field cannot be null."
NUL = "Null characters are not allowed."
BLANK = "This field cannot be blank."
INVALID = "Enter a valid value."


def new_bond():
    agg = factories.aggregator()
    return factories.model("ovcore.Bond")(aggregator=agg, current_aggregator=agg, bonder=factories.bonder())


def new_aggregator():
    return factories.model("ovnode.Aggregator")(name="agg-new", ip="192.0.2.200",
                                                routing_group=factories.routing_group())


def new_bonder():
    return factories.model("ovnode.Bonder")(name="bonder-new")


def stored_plan():
    return factories.space().private_wan


def new_vlan():
    return factories.model("ovcore.SpaceRoutingGroupVLANAssignment")(
        mesh_plan=stored_plan(), routing_group=factories.routing_group(), vlan_id=5)


def new_gateway():
    return factories.model("ovcore.ManagedMeshGatewayAggregator")(mesh_plan=stored_plan(),
                                                                 aggregator=factories.aggregator())


# (builder, values set on the otherwise valid instance, field named, our message or None for Django's own)
CASES = [
    (new_bond, {"space_id": None}, "space", None),
    (new_bond, {"space_id": 0}, "space", None),
    (new_bond, {"qos_profile_id": 0}, "qos_profile", None),
    (new_bond, {"classification_profile_id": 0}, "classification_profile", None),
    (new_bond, {"secondary_aggregator_id": MISSING}, "secondary_aggregator", None),
    (new_bond, {"regular_leg_ping_time": "abc"}, "regular_leg_ping_time", None),
    (new_bond, {"bridge_connection_timeout": math.nan}, "bridge_connection_timeout", FINITE),
    (new_bond, {"idmpq_w": -math.inf}, "idmpq_w", FINITE),
    (new_bond, {"send_jitter_buffer": None}, "send_jitter_buffer", NULL),
    (new_bond, {"note": "a\x00b"}, "note", NUL),
    # An empty text in a field that may be blank but not null: a boolean
    # refuses it only when written, an address is written as NULL.
    (new_bond, {"replify_enabled": ""}, "replify_enabled", BLANK),
    (new_bond, {"tunnel_subnet": ""}, "tunnel_subnet", BLANK),
    (new_aggregator, {"space_id": None}, "space", None),
    (new_aggregator, {"space_id": MISSING}, "space", None),
    (new_aggregator, {"routing_group_id": MISSING}, "routing_group", None),
    (new_aggregator, {"failover_check_interval": math.inf}, "failover_check_interval", FINITE),
    (new_aggregator, {"failover_check_recv_timeout": "nan"}, "failover_check_recv_timeout", FINITE),
    (new_bonder, {"tunnel_affinity_core": "x"}, "tunnel_affinity_core", None),
    (stored_plan, {"mode": "managed_mesh\x00"}, "mode", None),
    (new_vlan, {"mesh_plan_id": None}, "mesh_plan", None),
    (new_vlan, {"mesh_plan_id": 0}, "mesh_plan", None),
    (new_vlan, {"routing_group_id": -1}, "routing_group", None),
    (new_vlan, {"vlan_id": "x", "ipv4_address_pool": "10.0.0.0/24", "ipv4_static_address": "10.0.0.5/24",
                "ipv4_gateway_address": "10.0.0.1"}, "vlan_id", None),
    (new_gateway, {"mesh_plan_id": MISSING}, "mesh_plan", None),
    (new_gateway, {"aggregator_id": 0}, "aggregator", None),
    # Values Django's fields fail on with another error than theirs, or let
    # through to a save that fails: each field's "invalid" message.
    (new_bond, {"regular_leg_fail_time": math.inf}, "regular_leg_fail_time", "“inf” value must be an integer."),
    (new_bond, {"secondary_aggregator_id": -math.inf}, "secondary_aggregator", "“-inf” value must be an integer."),
    (new_bond, {"qos_profile_id": []}, "qos_profile", "“[]” value must be an integer."),
    (new_bond, {"classification_profile_id": {}}, "classification_profile", "“{}” value must be an integer."),
    (new_bond, {"agg_failover_datetime": 5}, "agg_failover_datetime", None),
    (new_bond, {"replify_enabled": []}, "replify_enabled", "“[]” value must be either True or False."),
    (new_bond, {"send_jitter_buffer": {}}, "send_jitter_buffer", None),
    (new_bond, {"note": "a\ud800"}, "note", INVALID),
    (new_bond, {"tunnel_subnet": []}, "tunnel_subnet", "Enter a valid IPv4 address."),
    (new_aggregator, {"ip": b"\xff192.0.2.9"}, "ip", None),
    (new_aggregator, {"ipv6": bytearray(b"fd00::1")}, "ipv6", None),
    (new_aggregator, {"space_id": math.nan}, "space", None),
    (new_vlan, {"ipv4_excluded_addresses": 5}, "ipv4_excluded_addresses", INVALID),
    (new_vlan, {"ipv6_excluded_addresses": "not json"}, "ipv6_excluded_addresses", None),
    (new_vlan, {"ipv4_excluded_addresses": {}}, "ipv4_excluded_addresses", INVALID),
]


def errors_of(instance):
    with pytest.raises(ValidationError) as info:
        instance.full_clean()
    return info.value.message_dict


@pytest.mark.parametrize("build, values, field, message", CASES,
                         ids=["%s-%s" % (c[0].__name__, "-".join(c[1])) for c in CASES])
def test_bad_input_gives_a_validation_error_on_its_field(build, values, field, message):
    instance = build()
    for name, value in values.items():
        setattr(instance, name, value)
    errors = errors_of(instance)
    assert field in errors, errors
    if message is not None:
        assert errors[field] == [message]


def test_an_invalid_address_is_reported_once_and_the_other_checks_still_run():
    agg = new_aggregator()
    agg.ip = "999.1.1.1"
    agg.failover_check_interval, agg.failover_check_recv_timeout = 1.0, 2.0
    errors = errors_of(agg)
    assert len(errors["ip"]) == 1 and NON_FIELD_ERRORS not in errors
    assert errors["failover_check_recv_timeout"] == [
        "The failover receive timeout must be less than the failover interval."]


LEG = "%s leg fail time must be greater than the ping time."
RECV = "The failover receive timeout must be less than the failover interval."


def messages_of(instance):
    try:
        instance.full_clean()
    except ValidationError as e:
        return e.message_dict
    return {}


# Two timings are compared whenever both are numbers, also where a field's
# range refuses its value; a value of the wrong type is its field's alone.
# (builder, field the pair's message is filed on, message, values, compared and found wrong)
TIMING_PAIRS = [
    (new_bond, "regular_leg_fail_time", LEG % "Regular",
     {"regular_leg_ping_time": -5, "regular_leg_fail_time": -10}, True),
    (new_bond, "regular_leg_fail_time", LEG % "Regular",
     {"regular_leg_ping_time": -5, "regular_leg_fail_time": -5}, True),
    (new_bond, "regular_leg_fail_time", LEG % "Regular",
     {"regular_leg_ping_time": 100, "regular_leg_fail_time": 50.5}, True),
    (new_bond, "regular_leg_fail_time", LEG % "Regular",
     {"regular_leg_ping_time": math.inf, "regular_leg_fail_time": 300}, True),
    (new_bond, "regular_leg_fail_time", LEG % "Regular",
     {"regular_leg_ping_time": -10, "regular_leg_fail_time": -5}, False),
    (new_bond, "regular_leg_fail_time", LEG % "Regular",
     {"regular_leg_ping_time": 100, "regular_leg_fail_time": math.inf}, False),
    (new_bond, "regular_leg_fail_time", LEG % "Regular",
     {"regular_leg_ping_time": "abc", "regular_leg_fail_time": -10}, False),
    (new_bond, "regular_leg_fail_time", LEG % "Regular",
     {"regular_leg_ping_time": 100, "regular_leg_fail_time": None}, False),
    (new_bond, "failover_leg_fail_time", LEG % "Failover",
     {"failover_leg_ping_time": -5, "failover_leg_fail_time": -10}, True),
    (new_bond, "failover_leg_fail_time", LEG % "Failover",
     {"failover_leg_ping_time": 0, "failover_leg_fail_time": 0}, True),
    (new_bond, "failover_leg_fail_time", LEG % "Failover",
     {"failover_leg_ping_time": 1000, "failover_leg_fail_time": "abc"}, False),
    (new_aggregator, "failover_check_recv_timeout", RECV,
     {"failover_check_interval": 0.2, "failover_check_recv_timeout": 0.5}, True),
    (new_aggregator, "failover_check_recv_timeout", RECV,
     {"failover_check_interval": -1, "failover_check_recv_timeout": -1}, True),
    (new_aggregator, "failover_check_recv_timeout", RECV,
     {"failover_check_interval": 0.5, "failover_check_recv_timeout": 0.2}, False),
    (new_aggregator, "failover_check_recv_timeout", RECV,
     {"failover_check_interval": "x", "failover_check_recv_timeout": 0.2}, False),
    (new_aggregator, "failover_check_recv_timeout", RECV,
     {"failover_check_interval": math.nan, "failover_check_recv_timeout": 2.0}, False),
]


@pytest.mark.parametrize("build, field, message, values, wrong", TIMING_PAIRS,
                         ids=["%s-%s" % (c[0].__name__, "-".join(map(str, c[3].values()))) for c in TIMING_PAIRS])
def test_timing_pairs_are_compared_whenever_both_are_numbers(build, field, message, values, wrong):
    instance = build()
    for name, value in values.items():
        setattr(instance, name, value)
    errors = messages_of(instance)
    assert (message in errors.get(field, [])) == wrong, errors


def test_a_leg_timing_below_its_range_gets_both_messages():
    bond = new_bond()
    bond.regular_leg_ping_time, bond.regular_leg_fail_time = -5, -10
    assert messages_of(bond)["regular_leg_fail_time"] == [
        "Ensure this value is greater than or equal to 1.", LEG % "Regular"]


def test_an_empty_text_in_a_nullable_relation_id_is_no_row():
    # As the database would be sent it: NULL.
    bond = new_bond()
    bond.secondary_aggregator_id = ""
    bond.full_clean()
    assert bond.secondary_aggregator_id is None
    bond.space_id = ""
    assert "space" in errors_of(bond)
