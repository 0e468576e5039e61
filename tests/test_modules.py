"""The four extension modules load the way the server loads them."""
import importlib
import os
import subprocess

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
