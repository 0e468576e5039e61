"""The host before its modules are built: `manage.py` says to build them,
not something about a circular import."""
import os
import shutil
import subprocess

import pytest

HOST = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "host")


@pytest.mark.parametrize(
    "kept,named",
    [
        ([], "ovcore.models.bond, ovcore.models.meshplan"),
        (["ovcore/models"], "ovnode.models.aggregator, ovnode.models.bonder"),
    ],
)
def test_manage_py_names_the_missing_modules(tmp_path, kept, named):
    host = tmp_path / "host"
    shutil.copytree(HOST, host, ignore=shutil.ignore_patterns("*.so", "__pycache__", "local_settings.py"))
    for folder in kept:
        for name in os.listdir(os.path.join(HOST, folder)):
            if name.endswith(".so"):
                os.symlink(os.path.join(HOST, folder, name), host / folder / name)
    env = {k: v for k, v in os.environ.items() if k != "DJANGO_SETTINGS_MODULE"}
    done = subprocess.run(["/usr/bin/python3", "manage.py", "check"], cwd=host, env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode != 0
    # A module that imports the missing ones fails on their message (shown
    # as the cause).
    assert "ImportError: The model modules %s are not built: run `make build` in the checkout first." % named \
        in done.stderr.splitlines()
    assert "circular import" not in done.stderr
