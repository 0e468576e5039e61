"""Runs a benchmark on its own test database, created for the run and
dropped at the end (test_<PGDATABASE>, with PGDATABASE given a "_bench"
suffix by the benchmark before Django is set up)."""


def run_on_test_database(run):
    import django

    django.setup()
    from django.db import connections
    from django.test.utils import setup_databases, teardown_databases

    # The default database alone: no benchmark reads the second one.
    config = setup_databases(verbosity=0, interactive=False, aliases={"default"})
    try:
        run()
    finally:
        for conn in connections.all():
            conn.close()
        teardown_databases(config, verbosity=0)
