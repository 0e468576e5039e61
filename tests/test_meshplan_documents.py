"""The mesh plan's configuration documents: the tracked base part, the
routing-group assignments of the plan's rules and gateways, and
`run_gre_mesh`."""
from unittest import mock

import pytest

import factories
from ovconfig.configupdatemixin import ConfigSaveMixin
from ovcore.models.meshplan import MeshPlan

pytestmark = pytest.mark.django_db

KEYS = ["private_wan_port_forward_rules", "private_wan_nat_rules", "private_wan_outbound_gateways"]


def model(name):
    return factories.model("ovcore." + name)


def port_forward(plan, assignments=1):
    rule = model("PortForwardRule").objects.create(mesh_plan=plan, internal_ip="10.0.0.5", internal_port=80)
    for i in range(assignments):
        model("RoutingGroupPortForwardRuleAssignment").objects.create(
            port_forward_rule=rule, routing_group=factories.routing_group(), external_ip="203.0.113.%d" % (i + 1),
            external_port=8080 + i)
    return rule


def nat(plan):
    rule = model("NatRule").objects.create(mesh_plan=plan, source_network="10.1.0.0/24")
    model("RoutingGroupNatRuleAssignment").objects.create(
        nat_rule=rule, routing_group=factories.routing_group(), translated_ip="203.0.113.9")
    return rule


def gateway(plan):
    gw = factories.outbound_gateway()
    gw.mesh_plan = plan
    gw.save()
    return gw


def ids(items):
    return [item["id"] for item in items]


@pytest.fixture
def plan():
    return factories.space().private_wan


@pytest.mark.parametrize("version", [1, 2])
def test_not_expanded_is_the_base_part(plan, version):
    port_forward(plan)
    doc = getattr(plan, "get_config_dict_v%d" % version)(False)
    base = getattr(ConfigSaveMixin, "get_config_dict_v%d" % version)(plan, expand_related=False)
    expected = list(base.items()) + ([("run_gre_mesh", False)] if version == 2 else [])
    assert list(doc.items()) == expected


@pytest.mark.parametrize("version", [1, 2])
def test_expanded_lists_assignments_rule_after_rule(plan, version):
    first, second = port_forward(plan, 2), port_forward(plan, 2)
    port_forward(factories.space().private_wan)  # another plan's rule
    nat_rule = nat(plan)
    gw = gateway(plan)
    doc = getattr(plan, "get_config_dict_v%d" % version)(expand_related=True)
    keys = list(doc)
    assert keys[-4 if version == 2 else -3:] == KEYS + (["run_gre_mesh"] if version == 2 else [])
    expected = [a.id for rule in (first, second) for a in rule.routinggroupportforwardruleassignment_set.all()]
    assert ids(doc["private_wan_port_forward_rules"]) == expected
    assert doc["private_wan_nat_rules"] == [
        a.get_config() for a in nat_rule.routinggroupnatruleassignment_set.all()]
    assert ids(doc["private_wan_outbound_gateways"]) == [
        a.id for a in gw.routinggroupoutboundgatewayassignment_set.all()]


def test_plan_without_rules_has_empty_lists(plan):
    doc = plan.get_config_dict_v1()
    assert [doc[key] for key in KEYS] == [[], [], []]


def test_items_are_the_assignment_values_of_the_version(plan):
    port_forward(plan)
    assignment_cls = model("RoutingGroupPortForwardRuleAssignment")
    v1, v2 = object(), object()
    with mock.patch.object(assignment_cls, "config_v1", v1), mock.patch.object(assignment_cls, "config_v2", v2):
        assert plan.get_config_dict_v1()["private_wan_port_forward_rules"][0] is v1
        assert plan.get_config_dict_v2()["private_wan_port_forward_rules"][0] is v2


def test_rows_of_another_plan_in_the_relation_are_left_out(plan):
    """The test is made on the rows the relation yields (here prefetched
    rows, one of which now names another plan), not as a database filter."""
    kept, _ = port_forward(plan), port_forward(plan)
    loaded = MeshPlan.objects.prefetch_related(
        "port_forward_rules__routinggroupportforwardruleassignment_set").get(pk=plan.pk)
    loaded.port_forward_rules.all()[1].mesh_plan = factories.space().private_wan
    items = loaded.get_config_dict_v2()["private_wan_port_forward_rules"]
    assert ids(items) == [a.id for a in kept.routinggroupportforwardruleassignment_set.all()]


def test_prefetched_relations_need_no_further_query(plan, django_assert_num_queries):
    port_forward(plan, 2)
    nat(plan)
    gateway(plan)
    loaded = MeshPlan.objects.prefetch_related(
        "port_forward_rules__routinggroupportforwardruleassignment_set__port_forward_rule",
        "nat_rules__routinggroupnatruleassignment_set__nat_rule",
        "outbound_gateways__routinggroupoutboundgatewayassignment_set__outbound_gateway",
    ).get(pk=plan.pk)
    with mock.patch.object(ConfigSaveMixin, "get_config_dict_v2", lambda self, expand_related=True: {}):
        with django_assert_num_queries(0):
            doc = loaded.get_config_dict_v2()
    assert [len(doc[key]) for key in KEYS] == [2, 1, 1]


@pytest.mark.parametrize("mode, enabled, expected", [
    ("with_pwan_routers", True, True),
    ("with_pwan_routers", False, False),
    ("managed_mesh", True, False),
    ("managed_mesh", False, False),
    ("unmanaged", True, False),
    ("unmanaged", False, False),
])
@pytest.mark.parametrize("expand", [True, False])
def test_run_gre_mesh(plan, mode, enabled, expected, expand):
    plan.mode, plan.enabled = mode, enabled
    assert plan.get_config_dict_v2(expand)["run_gre_mesh"] is expected
    assert "run_gre_mesh" not in plan.get_config_dict_v1(expand)


def test_base_document_is_extended_in_place(plan):
    base = {"private_wan_nat_rules": "base", "id": 1}
    with mock.patch.object(ConfigSaveMixin, "get_config_dict_v2", return_value=base) as builder:
        doc = plan.get_config_dict_v2(expand_related=True)
    builder.assert_called_once_with(expand_related=True)
    assert doc is base
    assert list(doc) == ["private_wan_nat_rules", "id", "private_wan_port_forward_rules",
                         "private_wan_outbound_gateways", "run_gre_mesh"]
    assert doc["private_wan_nat_rules"] == []


@pytest.mark.parametrize("call, message", [
    (lambda p: p.get_config_dict_v1(True, True), "takes from 1 to 2 positional arguments"),
    (lambda p: p.get_config_dict_v2(True, expand_related=False), "multiple values"),
    (lambda p: p.get_config_dict_v2(for_aggregator=True), "unexpected keyword argument 'for_aggregator'"),
])
def test_wrong_calls(plan, call, message):
    with pytest.raises(TypeError, match=message):
        call(plan)
