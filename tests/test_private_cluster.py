"""The private cluster's script on a copy of the checkout: a cluster that was
stopped starts again (PostgreSQL checks its data folder's mode at every
start, so the script must not loosen it), from a path with a space and with
the caller's PGPORT and PGUSER left to other servers; two cold starts at
once make one cluster; a failed start shows the server's log; a server left
running on a deleted data folder is named, not joined by a second one."""
import os
import shutil
import signal
import subprocess
import tempfile
import time

import psycopg2
import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# A profile's settings for some other server.
FOREIGN = {"PGPORT": "55433", "PGUSER": "me", "PGPASSWORD": "elsewhere"}

pytestmark = pytest.mark.starts_processes


class Checkout:
    """The script and the module that places the cluster, in a folder of
    their own under /tmp."""

    def __init__(self, prefix, mode=0o755, env=None):
        self.path = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.path, mode)
        os.makedirs(os.path.join(self.path, "scripts"))
        os.makedirs(os.path.join(self.path, "host", "orvane"))
        shutil.copy(os.path.join(REPO, "scripts", "pg.sh"), os.path.join(self.path, "scripts"))
        shutil.copy(os.path.join(REPO, "host", "orvane", "pgsocket.py"), os.path.join(self.path, "host", "orvane"))
        self.env = dict({k: v for k, v in os.environ.items() if not k.startswith("PG")}, **(env or {}))
        self.base = self.where("base")
        self.socket = self.where("socket")
        self.data = self.where("data")

    def where(self, what):
        return subprocess.run(["/usr/bin/python3", os.path.join(self.path, "host", "orvane", "pgsocket.py"), what],
                              capture_output=True, text=True, check=True).stdout.strip()

    def start(self, *args, cwd=None):
        return subprocess.Popen([os.path.join(self.path, "scripts", "pg.sh"), *args], env=self.env, cwd=cwd,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def pg(self, *args, cwd=None):
        out, err = self.start(*args, cwd=cwd).communicate(timeout=120)
        return out + err

    def ok(self, *args, cwd=None):
        proc = self.start(*args, cwd=cwd)
        out, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, (args, out, err)
        return out + err

    def remove(self):
        self.pg("stop")
        shutil.rmtree(self.path, ignore_errors=True)
        if not self.base.startswith(self.path):
            shutil.rmtree(self.base, ignore_errors=True)


def alive(pid):
    """Running, not gone nor only a zombie that nobody reaps yet."""
    try:
        with open("/proc/%d/status" % pid) as status:
            return "\nState:\tZ" not in status.read()
    except FileNotFoundError:
        return False


@pytest.fixture
def checkout(request):
    made = []

    def make(prefix="orvane-cluster-", **kwargs):
        made.append(Checkout(prefix, **kwargs))
        return made[-1]

    yield make
    for one in made:
        one.remove()


def test_a_stopped_cluster_starts_again(checkout):
    copy = checkout()
    for attempt in ("first", "second"):
        copy.ok("start")
        assert copy.pg("status").strip() == "running", attempt
        copy.ok("stop")


def test_a_path_with_a_space_and_a_profile_for_another_server(checkout):
    copy = checkout("orvane cluster ", env=FOREIGN)
    assert " " in copy.base
    copy.ok("start")
    copy.ok("createdb", "bonds")
    # Where the settings look without PGHOST: the socket, port 5432, postgres.
    with psycopg2.connect(host=copy.socket, port=5432, user="postgres", dbname="bonds") as db:
        assert db.server_version >= 150000
    assert os.path.exists(os.path.join(copy.socket, ".s.PGSQL.5432"))


def test_two_cold_starts_at_once_make_one_cluster(checkout):
    copy = checkout()
    starts = [copy.start("start") for _ in range(2)]
    for proc in starts:
        out, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, (out, err)
    assert copy.pg("status").strip() == "running"


def test_a_failed_start_shows_the_end_of_the_servers_log(checkout):
    copy = checkout()
    copy.ok("start")
    copy.ok("stop")
    with open(os.path.join(copy.data, "postgresql.conf"), "a") as conf:
        conf.write("shared_buffers = 'plenty'\n")
    said = copy.pg("start")
    assert "did not start; the last lines of its log, %s:" % os.path.join(copy.base, "server.log") in said
    assert 'invalid value for parameter "shared_buffers": "plenty"' in said


def test_a_server_on_a_deleted_data_folder_is_named_and_not_joined(checkout):
    copy = checkout()
    copy.ok("start")
    with open(os.path.join(copy.data, "postmaster.pid")) as pidfile:
        pid = int(pidfile.readline())
    try:
        shutil.rmtree(copy.base)
        said = copy.pg("start")
        assert said.strip() == ("A PostgreSQL server (process %d) still runs on the deleted data folder %s; stop it "
                                "first with: kill -INT %d" % (pid, copy.data, pid))
        assert not os.path.exists(os.path.join(copy.data, "PG_VERSION"))
        assert "process %d" % pid in copy.pg("status")
    finally:
        os.kill(pid, signal.SIGINT)
        for _ in range(100):
            if not alive(pid):
                break
            time.sleep(0.1)
    copy.ok("start")


@pytest.mark.skipif(os.geteuid() != 0, reason="only root runs the cluster as another user")
def test_a_checkout_postgres_may_not_enter(checkout):
    copy = checkout(mode=0o700)
    assert copy.base.startswith("/tmp/orvane-pg-")
    # Called from inside the checkout, as a newcomer would.
    said = copy.ok("start", cwd=copy.path) + copy.ok("status", cwd=copy.path) + copy.ok("stop", cwd=copy.path)
    assert "could not change directory" not in said, said
