"""The four extension modules load the way the server loads them."""
import importlib
import os
import subprocess

import django
import pytest

MODULES = ["ovcore.models.bond", "ovcore.models.meshplan", "ovnode.models.aggregator", "ovnode.models.bonder"]
HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host")


@pytest.mark.parametrize("name", MODULES)
def test_module_is_a_compiled_extension(name):
    module = importlib.import_module(name)
    assert module.__name__ == name
    assert module.__file__.endswith(".so")


@pytest.mark.parametrize(
    "command",
    [
        ["check"],
        ["makemigrations", "--check", "--dry-run"],
    ],
)
@pytest.mark.parametrize("debug", ["", "1"])
def test_project_checks_are_clean(command, debug):
    env = dict(os.environ, DJANGO_DEBUG=debug)
    proc = subprocess.run(
        ["/usr/bin/python3", "manage.py", *command], cwd=HOST, env=env, capture_output=True, text=True
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr


def _framework_mark(cls, attr):
    """The `alters_data` mark the framework gives an override of `attr` in
    `cls`'s own namespace: from 4.1 that of the first base defining it, in
    3.2 none."""
    if django.VERSION < (4, 1):
        return None
    for base in cls.__bases__:
        base_fn = getattr(base, attr, None)
        if base_fn:
            return getattr(base_fn, "alters_data", None)
    return None


@pytest.mark.parametrize("name", MODULES)
def test_members_that_alter_data_are_marked_as_the_framework_marks_overrides(name):
    module = importlib.import_module(name)
    wrong, marked = {}, []
    for cls in vars(module).values():
        if not (isinstance(cls, type) and cls.__module__ == name):
            continue
        for attr, raw in vars(cls).items():
            if not callable(raw):
                continue
            expected, got = _framework_mark(cls, attr), getattr(raw, "alters_data", None)
            if got != expected:
                wrong[f"{cls.__name__}.{attr}"] = (got, expected)
            if got:
                marked.append(attr)
    assert wrong == {}
    # Every module overrides save or delete of a model.
    assert bool(marked) == (django.VERSION >= (4, 1))


def test_a_template_calls_no_member_that_alters_data():
    """From 4.1 a template leaves a marked member uncalled (the text is
    empty); 3.2 calls the override, here the view's refusal to delete."""
    from django.db import NotSupportedError
    from django.template import Context, Engine

    from ovnode.models.aggregator import LegacyAggregator

    row = LegacyAggregator.__new__(LegacyAggregator)
    template = Engine().from_string("[{{ row.delete }}]")
    if django.VERSION >= (4, 1):
        assert template.render(Context({"row": row})) == "[]"
    else:
        with pytest.raises(NotSupportedError):
            template.render(Context({"row": row}))
