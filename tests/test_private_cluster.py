"""The private cluster's script on a copy of the checkout: a cluster that was
stopped starts again (PostgreSQL checks its data folder's mode at every
start, so the script must not loosen it)."""
import os
import shutil
import subprocess
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_a_stopped_cluster_starts_again():
    checkout = tempfile.mkdtemp(prefix="orvane-cluster-")
    os.chmod(checkout, 0o755)
    os.makedirs(os.path.join(checkout, "scripts"))
    os.makedirs(os.path.join(checkout, "host", "orvane"))
    shutil.copy(os.path.join(REPO, "scripts", "pg.sh"), os.path.join(checkout, "scripts"))
    shutil.copy(os.path.join(REPO, "host", "orvane", "pgsocket.py"), os.path.join(checkout, "host", "orvane"))
    env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
    script = os.path.join(checkout, "scripts", "pg.sh")

    def pg(*args):
        return subprocess.run([script, *args], env=env, capture_output=True, text=True, timeout=120)

    base = subprocess.run(["/usr/bin/python3", os.path.join(checkout, "host", "orvane", "pgsocket.py"), "base"],
                          capture_output=True, text=True, check=True).stdout.strip()
    try:
        for attempt in ("first", "second"):
            started = pg("start")
            assert started.returncode == 0, (attempt, started.stdout, started.stderr)
            assert pg("status").stdout.strip() == "running"
            stopped = pg("stop")
            assert stopped.returncode == 0, (attempt, stopped.stdout, stopped.stderr)
    finally:
        pg("stop")
        shutil.rmtree(checkout, ignore_errors=True)
        if not base.startswith(checkout):
            shutil.rmtree(base, ignore_errors=True)
