"""A second PostgreSQL cluster of a test's own, on a TCP port of the loopback
address, where a password role that may create databases logs in."""
import os
import shutil
import socket
import subprocess
import tempfile

import psycopg2
import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = "/usr/lib/postgresql/15/bin"
ROLE, PASSWORD = "newcomer", "not-the-default"
# A quote and a dash: the name must reach SQL only quoted or bound.
DATABASE = "bonds-o'neil"


def as_server_user(args, **kwargs):
    # initdb and postgres refuse to run as root.
    if os.geteuid() == 0:
        args = ["runuser", "-u", "postgres", "--"] + args
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def other_server():
    """The login of the role: host, port, user, password; the server's own
    socket folder as `socket`, where postgres logs in without a password."""
    base = tempfile.mkdtemp(prefix="orvane-other-pg-")
    if os.geteuid() == 0:
        shutil.chown(base, "postgres", "postgres")
    data, run = os.path.join(base, "data"), os.path.join(base, "run")
    port = free_port()
    try:
        as_server_user([BIN + "/initdb", "-D", data, "-U", "postgres", "--auth-local=trust",
                        "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8"])
        as_server_user(["mkdir", run])
        as_server_user([BIN + "/pg_ctl", "-D", data, "-l", os.path.join(base, "server.log"), "-w", "-t", "60",
                        "-o", "-c listen_addresses=127.0.0.1 -p %d -k %s -c fsync=off" % (port, run), "start"])
        admin = psycopg2.connect(host=run, port=port, user="postgres", dbname="postgres")
        admin.autocommit = True
        with admin.cursor() as cur:
            cur.execute("CREATE ROLE %s LOGIN CREATEDB PASSWORD %%s" % ROLE, [PASSWORD])
        admin.close()
        yield dict(host="127.0.0.1", port=port, user=ROLE, password=PASSWORD, socket=run)
    finally:
        if os.path.exists(os.path.join(data, "postmaster.pid")):
            as_server_user([BIN + "/pg_ctl", "-D", data, "-m", "immediate", "-w", "stop"])
        shutil.rmtree(base, ignore_errors=True)
