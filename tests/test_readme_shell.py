"""The README's shell session, typed into the shell line by line, twice in a
row on the same database: the second time it finds what the first made."""
import os
import subprocess

import pytest
from django.apps import apps
from django.db import connection

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

pytestmark = pytest.mark.starts_processes

# The shell of `manage.py shell`: each line as the prompt takes it; a
# traceback anywhere fails the session.
CONSOLE = """
import code, os, sys
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "orvane.settings")
sys.path.insert(0, os.getcwd())
import django
django.setup()
failed = []
class Console(code.InteractiveConsole):
    def showtraceback(self):
        failed.append(1)
        super().showtraceback()
    def showsyntaxerror(self, filename=None, **kwargs):
        failed.append(1)
        super().showsyntaxerror(filename)
console = Console()
for line in sys.stdin.read().splitlines():
    console.push(line)
console.push("")
sys.exit(1 if failed else 0)
"""


def session():
    """The lines typed at the prompts of the README's shell session."""
    text = open(os.path.join(REPO, "README.md")).read()
    block = text.split("The models in a shell", 1)[1].split("\n\n", 2)[1]
    assert block.startswith("    cd host && /usr/bin/python3 manage.py shell\n"), block
    return [line[8:] for line in block.splitlines() if line.startswith(("    >>> ", "    ... "))]


@pytest.mark.django_db(transaction=True)
def test_the_readme_shell_session_runs_twice_in_a_row():
    lines = session()
    assert len(lines) > 10
    env = dict(os.environ, PGDATABASE=connection.settings_dict["NAME"])
    said = []
    for attempt in ("first", "second"):
        done = subprocess.run(["/usr/bin/python3", "-c", CONSOLE], input="\n".join(lines),
                              cwd=os.path.join(REPO, "host"), env=env, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, (attempt, done.stdout[-3000:], done.stderr[-3000:])
        said.append(done.stdout.splitlines())
    assert said[0][0] == "East-east-1 new 100.64.0.0 on East-agg-1"
    assert said[1][0] == "East-east-1 found 100.64.0.0 on East-agg-1"
    # The documents printed one key to a line.
    assert max(map(len, said[1])) < 200
    assert apps.get_model("ovcore.Bond").objects.filter(bonder__name="east-1").count() == 1
