"""Every compiled callable keeps the signature it declares; the argument
binder raises the `TypeError`s CPython raises for a Python function of the
same signature."""
import inspect

import pytest

from member_signatures import collect
from signatures_table import SIGNATURES


def test_every_compiled_callable_keeps_its_signature():
    assert collect() == SIGNATURES


# Wrong calls of members of each shape of declaration; each must fail with
# the message CPython gives for a Python function of the member's signature.
# `None` stands for the member's instance.
WRONG_CALLS = [
    ("ovcore.models.bond.Bond.get_downtime_prevented", (None, 1, 2, 3), {}),
    ("ovcore.models.bond.Bond.get_downtime_prevented", (None,), {}),
    ("ovcore.models.bond.Bond.get_downtime_prevented", (None, 1), {}),
    ("ovcore.models.bond.Bond.get_downtime_prevented", (None, 1), {"start": 2, "end": 3}),
    ("ovcore.models.bond.Bond.get_downtime_prevented", (None,), {"self": 1, "start": 2, "end": 3}),
    ("ovcore.models.bond.Bond.get_downtime_prevented", (None, 1, 2), {"x": 1}),
    ("ovcore.models.bond.Bond.get_config_dict_v1", (None, True, True), {}),
    ("ovcore.models.bond.Bond.get_config_dict_v2", (None, True, True, True), {}),
    ("ovcore.models.bond.Bond.get_config_dict_v2", (None,), {"x": 1}),
    ("ovcore.models.meshplan.MeshPlan.get_config_dict_v1", (None, True, True), {}),
    ("ovcore.models.meshplan.MeshPlan.get_config_dict_v1", (None,), {"self": 1}),
    ("ovcore.models.meshplan.MeshPlan.get_config_dict_v2", (None, True), {"expand_related": False}),
    ("ovcore.models.meshplan.SpaceRoutingGroupVLANAssignment._create_space_vlan_interface_for_aggregator",
     (None,), {}),
    ("ovcore.models.meshplan.SpaceRoutingGroupVLANAssignment._create_space_vlan_interface_for_aggregator",
     (None, 1, 2, 3, 4, 5, 6, 7), {}),
    ("ovcore.models.meshplan.meshplan_pre_save", (), {"sender": 1}),
    ("ovcore.models.meshplan.meshplan_pre_save", (1, 2, 3, 4), {}),
    ("ovcore.models.meshplan.meshplan_post_save", (1,), {"sender": 1, "instance": 2, "created": 3, "raw": 4}),
    ("ovnode.models.aggregator.Aggregator.bond_updated_handler", (None,), {}),
    ("ovnode.models.aggregator.Aggregator.bond_updated_handler", (None, 1, 2), {"user": 4}),
    ("ovnode.models.aggregator.Aggregator.bond_created_handler", (None, 1, 2, 3), {}),
    ("ovnode.models.aggregator.Aggregator.get_mesh_ip_address", (None,), {"space": 1}),
    ("ovnode.models.aggregator.get_wireguard_peer_configuration", (1,), {}),
    ("ovnode.models.aggregator.get_wireguard_ip_address", (), {}),
    ("ovnode.models.bonder.Bonder.flow_collector_updated_handler", (None, 1, 2), {}),
    ("ovnode.models.bonder.Bonder.interface_updated_handler", (None, 1), {"diff_v2": 3}),
    ("ovnode.models.bonder.Bonder.get_config_dict_v1", (None,), {"expand": 1}),
    ("ovnode.models.aggregator.Aggregator.get_lv_records", (None, 1, 2, 3, 4, 5), {}),
    ("ovnode.models.aggregator.Aggregator.get_lv_records", (None,), {"reporter": 1, "self": 2}),
    ("ovnode.models.bonder.Bonder.get_bond", (None,), {}),
    ("ovcore.models.meshplan.SpaceRoutingGroupVLANAssignment.get_primary_aggregator", (None, [], []), {}),
    # Methods without arguments.
    ("ovcore.models.meshplan.MeshPlan.__str__", (None, 1), {}),
    ("ovnode.models.aggregator.Aggregator.get_bird_router_id", (None,), {"x": 1}),
    ("ovnode.models.aggregator.Aggregator.get_bird_router_id", (None, 1, 2), {"x": 1}),
]


def _member(key):
    import importlib

    parts = key.split(".")
    module = importlib.import_module(".".join(parts[:3]))
    owner = module
    for part in parts[3:-1]:
        owner = getattr(owner, part)
    return owner, parts[-1]


def _error(fn, args, kwargs):
    with pytest.raises(TypeError) as caught:
        fn(*args, **kwargs)
    return str(caught.value)


def _python_twin(owner, name, key):
    """The member written in Python: a method of a class of the same name,
    or a module function."""
    namespace = {}
    if isinstance(owner, type):
        exec(f"class {owner.__name__}:\n    def {name}{SIGNATURES[key]}: pass", namespace)
        return namespace[owner.__name__]
    exec(f"def {name}{SIGNATURES[key]}: pass", namespace)
    return namespace[name]


@pytest.mark.django_db
@pytest.mark.parametrize("key,args,kwargs", WRONG_CALLS)
def test_wrong_calls_fail_as_python_functions_do(key, args, kwargs):
    owner, name = _member(key)
    twin = _python_twin(owner, name, key)
    if isinstance(owner, type):
        # The instance is never touched: binding fails first.
        expected = _error(getattr(twin(), name), args[1:], kwargs)
        assert _error(getattr(owner(), name), args[1:], kwargs) == expected
    else:
        assert _error(getattr(owner, name), args, kwargs) == _error(twin, args, kwargs)


# Methods called from their class without the instance.
UNBOUND_CALLS = [
    ("ovnode.models.aggregator.Aggregator.get_lv_records", {}),
    ("ovnode.models.aggregator.Aggregator.get_lv_records", {"reporter": 1}),
    ("ovnode.models.aggregator.Aggregator.get_mesh_ip_address", {"self": 1, "space_id": 2}),
    ("ovnode.models.aggregator.Aggregator.get_mesh_ip_address", {"x": 1}),
    ("ovnode.models.aggregator.Aggregator.bond_created_handler", {"user": 1}),
    ("ovcore.models.bond.Bond.get_downtime_prevented", {}),
    ("ovcore.models.bond.Bond.save", {}),
    ("ovcore.models.meshplan.MeshPlan.get_config_dict_v1", {"expand_related": True}),
    ("ovcore.models.meshplan.SpaceRoutingGroupVLANAssignment._create_space_vlan_interface_for_aggregator", {}),
    ("ovnode.models.bonder.Bonder.get_bond", {}),
    ("ovnode.models.bonder.Bonder.get_bond", {"bond_id": 1, "extra": 2}),
    ("ovcore.models.meshplan.SpaceRoutingGroupVLANAssignment.get_primary_aggregator", {"active_aggregators": []}),
    ("ovcore.models.meshplan.MeshPlan.__str__", {}),
    ("ovcore.models.meshplan.MeshPlan.__str__", {"self": 1}),
    ("ovnode.models.aggregator.Aggregator.get_bird_router_id", {"x": 1}),
]


@pytest.mark.parametrize("key,kwargs", UNBOUND_CALLS)
def test_methods_called_without_their_instance_fail_as_python_methods_do(key, kwargs):
    owner, name = _member(key)
    twin = _python_twin(owner, name, key)
    assert _error(getattr(owner, name), (), kwargs) == _error(getattr(twin, name), (), kwargs)


@pytest.mark.django_db
def test_a_method_given_its_instance_by_keyword_runs():
    import factories

    bond = factories.bond()
    bonder = bond.bonder
    assert type(bonder).get_bond(self=bonder, bond_id=bond.id) == bonder.get_bond(bond.id)
    with pytest.raises(TypeError, match=r"^Aggregator\.get_lv_records\(\) got some positional-only arguments"):
        type(bond.aggregator).get_lv_records(self=bond.aggregator, reporter=None)
    # A member that binds its own arguments ("(self, *args, **kwargs)").
    type(bond).save(self=bond)
