"""Every public member the four modules define says in one line what it
returns or does, and help() shows that line under the member's signature."""
import importlib
import inspect
import pydoc
import types

import pytest

# The classes each module defines, so that a class added later cannot go
# unchecked.
CLASSES = {
    "ovcore.models.bond": ["Bond", "BondStatus", "PrivateWANReferencesManager", "RoutedNetworks"],
    "ovcore.models.meshplan": [
        "ManagedMeshGatewayAggregator",
        "MeshPlan",
        "NoDefaultTrunkException",
        "SpaceRoutingGroupVLANAssignment",
    ],
    "ovnode.models.aggregator": [
        "Aggregator",
        "AggregatorStatus",
        "LegacyAggregator",
        "ManagedMeshChunks",
        "ManagedMeshVxlanRecords",
        "PrivateWANReferencesManager",
        "PrivateWANReferencesQuerySet",
        "PrivateWanChunks",
        "ReadOnlyViewQuerySet",
    ],
    "ovnode.models.bonder": ["Bonder", "BonderStatus", "LegacyBonder", "ReadOnlyViewQuerySet"],
}

CASES = [(module, None) for module in CLASSES] + [
    (module, cls) for module, classes in CLASSES.items() for cls in classes
]


def _public(name):
    return not name.startswith("_") or (name.startswith("__") and name.endswith("__"))


def _compiled_member(raw):
    """The compiled function behind a class attribute, or None when the
    attribute is not a member the module made (fields, managers, tables)."""
    fn = raw
    if isinstance(raw, (classmethod, staticmethod)):
        fn = raw.__func__
    elif isinstance(raw, property):
        fn = raw.fget
    elif type(raw).__name__ == "instancemethod":
        fn = raw.__func__
    elif isinstance(raw, types.FunctionType) and hasattr(raw, "__wrapped__"):
        # a member that carries the framework's alters_data mark
        fn = raw.__wrapped__
    return fn if isinstance(fn, types.BuiltinFunctionType) else None


def _doc_line(name, fn, raw):
    doc = raw.__doc__ if isinstance(raw, property) else fn.__doc__
    lines = [line for line in (doc or "").strip().splitlines() if line.strip()]
    # pybind11 writes its own signature line above the text.
    if fn.__text_signature__ is None and lines and lines[0].startswith(name + "("):
        lines = lines[1:]
    return lines


def _members(module, cls_name):
    if cls_name is None:
        for name, value in vars(module).items():
            if isinstance(value, types.BuiltinFunctionType) and getattr(value, "__self__", None) is module:
                yield name, value, value
        return
    for name, raw in vars(getattr(module, cls_name)).items():
        fn = _compiled_member(raw)
        if fn is not None:
            yield name, fn, raw


@pytest.mark.parametrize("module_name,cls_name", CASES, ids=[f"{m}.{c}" if c else m for m, c in CASES])
def test_every_public_member_has_a_one_line_docstring(module_name, cls_name):
    module = importlib.import_module(module_name)
    if cls_name is None:
        assert (module.__doc__ or "").strip(), "the module has no docstring"
        defined = sorted(name for name, value in vars(module).items()
                         if isinstance(value, type) and value.__module__ == module_name)
        assert defined == sorted(CLASSES[module_name])
    else:
        assert (getattr(module, cls_name).__doc__ or "").strip(), "the class has no docstring"
    checked, wrong = 0, {}
    for name, fn, raw in _members(module, cls_name):
        if not _public(name):
            continue
        checked += 1
        lines = _doc_line(name, fn, raw)
        if len(lines) != 1:
            wrong[name] = lines
    # Every module defines functions; a class may define none (an exception).
    assert checked or cls_name is not None
    assert wrong == {}


# help() of members of each kind: the signature line, then the text.
HELP = [
    ("ovcore.models.bond", "Bond.clear_cache", "clear_cache()", "Empty the whole shared cache"),
    ("ovcore.models.bond", "Bond.get_config_dict_v2", "get_config_dict_v2(self, expand_related=True, "
     "for_aggregator=False)", "v2 configuration document"),
    ("ovcore.models.bond", "Bond.validate_flow_collectors_space", "validate_flow_collectors_space(flow_collectors, "
     "space)", "Raise ValidationError"),
    ("ovcore.models.bond", "Bond.capabilities", None, "capability bits"),
    ("ovcore.models.bond", "default_tunnel_hmac_key", "default_tunnel_hmac_key()", "random HMAC key"),
    ("ovcore.models.meshplan", "meshplan_pre_save", "meshplan_pre_save(sender, instance, raw, **kwargs)",
     "Pre-save receiver"),
    ("ovnode.models.aggregator", "Aggregator.__getattr__", "__getattr__(self, attr, /)", "status row"),
    ("ovnode.models.aggregator", "Aggregator.failover", "failover(self, /)", "secondary aggregator"),
    ("ovnode.models.bonder", "Bonder.get_bond", "get_bond(self, bond_id)", "bond bond_id of this bonder"),
]


@pytest.mark.parametrize("module_name,path,signature,text", HELP)
def test_help_shows_the_signature_and_the_docstring(module_name, path, signature, text):
    obj = importlib.import_module(module_name)
    for part in path.split("."):
        obj = getattr(obj, part)
    page = pydoc.render_doc(obj, renderer=pydoc.plaintext)
    lines = page.splitlines()
    if signature is not None:
        at = next(i for i, line in enumerate(lines) if line.startswith(signature))
        assert text in lines[at + 1]
        assert str(inspect.signature(obj)) in signature
    else:
        assert any(text in line for line in lines)
