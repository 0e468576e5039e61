"""`make demo` against another PostgreSQL server, named only by libpq's
variables: a second cluster of the test's own on a TCP port of the loopback
address, reached as a password role that may create databases."""
import os
import shutil
import socket
import subprocess
import tempfile

import psycopg2
import pytest
from django.db import connection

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
        yield dict(host="127.0.0.1", port=port, user=ROLE, password=PASSWORD)
    finally:
        if os.path.exists(os.path.join(data, "postmaster.pid")):
            as_server_user([BIN + "/pg_ctl", "-D", data, "-m", "immediate", "-w", "stop"])
        shutil.rmtree(base, ignore_errors=True)


def databases(**conn):
    with psycopg2.connect(dbname="postgres", **conn) as db, db.cursor() as cur:
        cur.execute("SELECT datname FROM pg_database")
        return {name for name, in cur.fetchall()}


@pytest.mark.django_db
def test_demo_runs_on_the_server_the_variables_name(other_server):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PG", "MAKE", "MFLAGS"))}
    env.update(PGHOST=other_server["host"], PGPORT=str(other_server["port"]), PGUSER=ROLE,
               PGPASSWORD=PASSWORD, PGDATABASE=DATABASE)
    done = subprocess.run(["make", "-s", "demo"], cwd=REPO, env=env, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
    assert "using the PostgreSQL server at 127.0.0.1 port %d" % other_server["port"] in done.stdout
    assert "Creating database %s on 127.0.0.1" % DATABASE in done.stdout
    assert "== a bond status row" in done.stdout

    assert DATABASE in databases(**other_server)
    with psycopg2.connect(dbname=DATABASE, **other_server) as db, db.cursor() as cur:
        cur.execute("SELECT count(*) FROM ovcore_bond")
        assert cur.fetchone() == (1,)
    # The server the rest of the tests use has no such database.
    with connection.cursor() as cur:
        cur.execute("SELECT count(*) FROM pg_database WHERE datname = %s", [DATABASE])
        assert cur.fetchone() == (0,)

    # Asked again, the script finds the database and keeps it.
    again = subprocess.run(["scripts/pg.sh", "createdb", DATABASE], cwd=REPO, env=env, capture_output=True,
                           text=True, timeout=60)
    assert (again.returncode, again.stdout, again.stderr) == (0, "", "")
