"""Starting worker processes from a test (real processes, not threads)."""
import json
import os
import subprocess
import sys

from django.db import connection

RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run.py")
PYTHON = "/usr/bin/python3"


def start(target, *args):
    """Starts `module:function` with `args` in a new process on the test database."""
    return subprocess.Popen(
        [PYTHON, RUN, connection.settings_dict["NAME"], target, *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def result(proc, timeout=60):
    out, err = proc.communicate(timeout=timeout)
    if proc.returncode != 0:
        raise AssertionError("worker failed (%s):\n%s" % (proc.returncode, err))
    return json.loads(out.strip().splitlines()[-1])


def run(target, *args, timeout=60):
    return result(start(target, *args), timeout)
