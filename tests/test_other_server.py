"""`make demo` against another PostgreSQL server, named only by libpq's
variables: a second cluster of the test's own on a TCP port of the loopback
address, reached as a password role that may create databases."""
import os
import subprocess

import psycopg2
import pytest
from django.db import connection

from otherserver import DATABASE, PASSWORD, REPO, ROLE, other_server  # noqa: F401

pytestmark = pytest.mark.starts_processes


def databases(socket=None, **conn):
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

    login = {k: v for k, v in other_server.items() if k != "socket"}
    assert DATABASE in databases(**login)
    with psycopg2.connect(dbname=DATABASE, **login) as db, db.cursor() as cur:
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
