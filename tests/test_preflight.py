"""What would fail every test is said before any test runs, in one line
that says what to do, with test workers or without: a server not reached,
a login refused, a role that may not create the test databases, a database
name too long for them, another run on the same test databases. The
script that creates the demonstration's database words a refused login as
such too, and `make check` fails on a server it cannot reach."""
import os
import subprocess
import tempfile

import psycopg2
import pytest

from otherserver import REPO, ROLE, other_server  # noqa: F401

pytestmark = pytest.mark.starts_processes

WORKERS = {"one process": ["-p", "no:xdist"], "workers": ["-n", "3"]}


def pytest_run(env, workers):
    """A test run in the checkout: only the check before the tests can stop
    it with anything but a missing file's error."""
    return subprocess.run(["/usr/bin/python3", "-m", "pytest", "-p", "no:cacheprovider", *WORKERS[workers],
                           "tests/no-such-file.py"], cwd=REPO, env=env, capture_output=True, text=True, timeout=120)


def one_line(done):
    lines = [line for line in (done.stdout + done.stderr).splitlines() if line.strip()]
    assert len(lines) == 1, lines[:20]
    return lines[0]


def clean_env(**variables):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PG", "MAKE", "MFLAGS", "PYTEST"))}
    return dict(env, **variables)


def on(server, **changes):
    login = dict(PGHOST=server["host"], PGPORT=str(server["port"]), PGUSER=server["user"],
                 PGPASSWORD=server["password"], PGDATABASE="bonds")
    return clean_env(**dict(login, **changes))


@pytest.fixture(scope="module")
def stopped_server():
    """The socket folder of a server that does not run."""
    with tempfile.TemporaryDirectory(prefix="orvane-stopped-") as folder:
        yield folder


@pytest.fixture(scope="module")
def plain_role(other_server):
    admin = psycopg2.connect(host=other_server["socket"], port=other_server["port"], user="postgres",
                             dbname="postgres")
    admin.autocommit = True
    with admin.cursor() as cur:
        cur.execute("CREATE ROLE plain LOGIN PASSWORD 'plain'")
    admin.close()
    return dict(other_server, user="plain", password="plain")


@pytest.mark.parametrize("workers", WORKERS)
def test_a_server_not_reached(stopped_server, workers):
    done = pytest_run(clean_env(PGHOST=stopped_server, PGDATABASE="bonds"), workers)
    assert done.returncode == 4
    assert one_line(done).startswith(
        "ERROR: Cannot reach the PostgreSQL server at %s port 5432 (check PGHOST and PGPORT, and that the server "
        "runs): connection to server on socket \"%s/.s.PGSQL.5432\" failed: No such file or directory"
        % (stopped_server, stopped_server))


@pytest.mark.parametrize("workers", WORKERS)
def test_a_login_refused(other_server, workers):
    done = pytest_run(on(other_server, PGPASSWORD="wrong"), workers)
    assert one_line(done) == (
        "ERROR: The PostgreSQL server at 127.0.0.1 port %d refused the login of role %s (check PGUSER and "
        "PGPASSWORD): connection to server at \"127.0.0.1\", port %d failed: FATAL: password authentication "
        "failed for user \"%s\"" % (other_server["port"], ROLE, other_server["port"], ROLE))


def test_the_scripts_word_a_refused_login_as_such(other_server):
    done = subprocess.run(["scripts/pg.sh", "createdb", "bonds"], cwd=REPO, env=on(other_server, PGPASSWORD="wrong"),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert one_line(done).startswith("The PostgreSQL server at 127.0.0.1 refused the login of role %s (check "
                                     "PGUSER and PGPASSWORD): connection to server at" % ROLE)
    assert "password authentication failed" in done.stderr


@pytest.mark.parametrize("workers", WORKERS)
def test_a_role_that_may_not_create_databases(plain_role, workers):
    done = pytest_run(on(plain_role), workers)
    assert one_line(done) == (
        "ERROR: Role plain may not create databases on the PostgreSQL server at 127.0.0.1 port %d, and the tests "
        "create their own: a superuser can allow it with ALTER ROLE \"plain\" CREATEDB." % plain_role["port"])


@pytest.mark.parametrize("workers", WORKERS)
def test_a_database_name_too_long_for_the_test_databases(other_server, workers):
    name = "b" * 60
    done = pytest_run(on(other_server, PGDATABASE=name), workers)
    # the second database's names are the longest
    longest = "test_%s_other_gw2" % name if workers == "workers" else "test_%s_other" % name
    assert one_line(done) == (
        "ERROR: PGDATABASE %s is too long for the test databases: %s has %d bytes, PostgreSQL keeps 63; use a name "
        "of at most %d bytes." % (name, longest, len(longest), 63 - len(longest) + len(name)))


@pytest.mark.parametrize("database", ["", "_other"], ids=["the same default database", "our second one"])
@pytest.mark.parametrize("workers", WORKERS)
def test_another_run_on_the_same_test_databases(workers, database):
    # This run holds its claim on its server from its start to its end, on
    # the test databases of its second database too: another run whose
    # default database is named as that one would share them.
    name = os.environ.get("PGDATABASE", "orvane") + database
    done = pytest_run(dict(os.environ, PGDATABASE=name), workers)
    assert one_line(done).startswith("ERROR: Another test run uses the test databases test_%s* on " % name)


def test_make_check_fails_on_a_server_it_cannot_reach(stopped_server):
    done = subprocess.run(["make", "-s", "check"], cwd=REPO, env=clean_env(PGHOST=stopped_server), capture_output=True,
                          text=True, timeout=240)
    assert done.returncode != 0
    assert "Cannot reach the PostgreSQL server at %s" % stopped_server in done.stderr
