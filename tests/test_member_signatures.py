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


@pytest.mark.django_db
@pytest.mark.parametrize("key,args,kwargs", WRONG_CALLS)
def test_wrong_calls_fail_as_python_functions_do(key, args, kwargs):
    owner, name = _member(key)
    namespace = {}
    exec(f"def {name}{SIGNATURES[key]}: pass", namespace)
    if isinstance(owner, type):
        # The instance is never touched: binding fails first.
        member = getattr(owner(), name)
        expected = _error(namespace[name], (object(), *args[1:]), kwargs)
        assert _error(member, args[1:], kwargs) == expected
    else:
        assert _error(getattr(owner, name), args, kwargs) == _error(namespace[name], args, kwargs)
