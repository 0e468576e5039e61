"""What must hold before anything uses the database, each said in one line
with what to do about it: the server reached, the login accepted and, for
the test runs, the right to create databases and no other run on the same
test databases.

    cd host && /usr/bin/python3 -m orvane.preflight     # the connection and the login only
"""
import os

# PostgreSQL keeps the first 63 bytes of a name and drops the rest.
NAME_BYTES = 63
# Words of libpq's and the server's messages for a login that was refused,
# as against a server that was not reached at all.
LOGIN_REFUSED = ("password authentication failed", "no password supplied", "no pg_hba.conf entry",
                 "authentication failed", "not permitted to log in")
# The session lock a test run holds on the server's postgres database: one
# key for the run's family of test databases.
RUN_LOCK = "SELECT pg_try_advisory_lock(hashtext('orvane test run'), hashtext(%s))"


class Problem(Exception):
    """One line saying what is wrong and what to do."""


def private(conn):
    from orvane import pgsocket

    return not os.environ.get("PGHOST") and conn["HOST"] == pgsocket.socket_dir()


def where(conn):
    if private(conn):
        return "the private PostgreSQL cluster"
    return "the PostgreSQL server at %s port %s" % (conn["HOST"], conn["PORT"])


def connect(conn, dbname="postgres"):
    """An open psycopg2 connection, or Problem: not reached, or login refused."""
    import psycopg2

    try:
        return psycopg2.connect(host=conn["HOST"], port=conn["PORT"], user=conn["USER"],
                                password=conn["PASSWORD"], dbname=dbname, connect_timeout=10)
    except psycopg2.OperationalError as error:
        said = " ".join(str(error).split())
        if any(words in said for words in LOGIN_REFUSED) or ('role "' in said and "does not exist" in said):
            raise Problem("%s refused the login of role %s (check PGUSER and PGPASSWORD): %s" % (
                where(conn)[0].upper() + where(conn)[1:], conn["USER"], said)) from None
        if private(conn):
            from orvane import pgsocket

            hint = "socket in %s; `make db` starts it; its log: %s" % (
                conn["HOST"], os.path.join(pgsocket.base_dir(), "server.log"))
        else:
            hint = "check PGHOST and PGPORT, and that the server runs"
        raise Problem("Cannot reach %s (%s): %s" % (where(conn), hint, said)) from None


def created_by_tests(databases):
    """The connections of the databases a test run creates: every alias
    but the mirrors, which use another alias's database."""
    return [conn for conn in databases.values() if not conn.get("TEST", {}).get("MIRROR")]


def test_base_name(conn):
    return conn.get("TEST", {}).get("NAME") or "test_" + conn["NAME"]


def test_database_names(databases, workers):
    """The test databases' base names (one per database the run creates)
    and their names (one per worker each), or Problem when they would not
    fit PostgreSQL's names. The names of the databases beside the default
    one are made from its name, so the room is said for that one."""
    default = databases["default"]
    bases = [test_base_name(conn) for conn in created_by_tests(databases)]
    names = [("%s_gw%d" % (base, n) if workers else base) for base in bases for n in range(workers or 1)]
    longest = max(reversed(names), key=lambda name: len(name.encode()))
    size = len(longest.encode())
    if size > NAME_BYTES:
        room = NAME_BYTES - (size - len(default["NAME"].encode()))
        raise Problem("PGDATABASE %s is too long for the test databases: %s has %d bytes, PostgreSQL keeps %d; "
                      "use a name of at most %d bytes." % (default["NAME"], longest, size, NAME_BYTES, room))
    return bases, names


def may_create_databases(db, conn):
    with db.cursor() as cursor:
        cursor.execute("SELECT rolcreatedb OR rolsuper FROM pg_roles WHERE rolname = current_user")
        row = cursor.fetchone()
    if not (row and row[0]):
        raise Problem("Role %s may not create databases on %s, and the tests create their own: a superuser "
                      "can allow it with ALTER ROLE \"%s\" CREATEDB." % (conn["USER"], where(conn),
                                                                       conn["USER"].replace('"', '""')))


def claim_test_databases(db, conn, bases):
    """Holds the run's lock on each of its test databases' names on the
    server for as long as `db` stays open: a run whose own names overlap
    any of them (its default database named as one of this run's others)
    finds it taken."""
    with db.cursor() as cursor:
        for base in bases:
            cursor.execute(RUN_LOCK, [base])
            if not cursor.fetchone()[0]:
                raise Problem("Another test run uses the test databases %s* on %s: wait for it to end, or give "
                              "this run another PGDATABASE." % (base, where(conn)))


def before_tests(databases, workers):
    """The open connection that holds the run's lock, or Problem."""
    conn = databases["default"]
    bases, _ = test_database_names(databases, workers)
    db = connect(conn)
    db.autocommit = True
    try:
        may_create_databases(db, conn)
        claim_test_databases(db, conn, bases)
    except BaseException:
        db.close()
        raise
    return db


def main():
    import sys

    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "orvane.settings")
    from django.conf import settings

    conn = settings.DATABASES["default"]
    try:
        connect(conn, conn["NAME"]).close()
    except Problem as problem:
        print(problem, file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
