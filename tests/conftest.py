import pytest
from hypothesis import settings

# Property tests draw the same examples on every run, so that a run on a
# clean clone passes or fails by the code alone; `--hypothesis-profile=explore`
# searches afresh each time. Neither keeps examples between runs.
settings.register_profile("default", derandomize=True, database=None)
settings.register_profile("explore", derandomize=False, database=None, print_blob=True)
settings.load_profile("default")

# The shared cache and the named locks run on their own autocommit alias;
# every database test may reach them.
SHARED_ALIAS = "shared"


def _keep_shared_alias_out_of_test_transactions():
    """Test cases wrap every allowed alias in a transaction (mirrors too);
    the shared alias must stay in autocommit, or nothing it writes would be
    seen by other processes. It is the same database as the default alias,
    which test cases still roll back or flush."""
    from django.test import TransactionTestCase

    names = TransactionTestCase._databases_names.__func__

    def _databases_names(cls, include_mirrors=True):
        return [alias for alias in names(cls, include_mirrors) if alias != SHARED_ALIAS]

    TransactionTestCase._databases_names = classmethod(_databases_names)


_keep_shared_alias_out_of_test_transactions()


# Tests that start worker processes (or servers, or whole commands) all run
# in one test worker, one after another: their processes then never compete
# with each other's for the locks and the cores they are meant to contend
# for.
PROCESS_GROUP = "processes"


def _starts_processes(item):
    from workers import spawn

    if item.get_closest_marker("starts_processes") is not None:
        return True
    module = getattr(item, "module", None)
    return module is not None and any(value is spawn for value in vars(module).values())


def pytest_collection_modifyitems(config, items):
    grouping = config.pluginmanager.hasplugin("xdist")
    for item in items:
        if grouping and _starts_processes(item):
            item.add_marker(pytest.mark.xdist_group(PROCESS_GROUP))
        marker = item.get_closest_marker("django_db")
        if marker is None:
            continue
        databases = marker.kwargs.get("databases")
        if databases == "__all__":
            continue
        databases = list(databases or ["default"])
        if SHARED_ALIAS not in databases:
            databases.append(SHARED_ALIAS)
        kwargs = dict(marker.kwargs, databases=databases)
        item.add_marker(pytest.mark.django_db(*marker.args, **kwargs), append=False)


@pytest.hookimpl(trylast=True)
def pytest_configure(config):
    """Before any worker starts: the test databases' names fit, the server
    answers, the login is accepted, the role may create databases and no
    other run uses the same test databases; else the run stops with one
    line. The connection that holds the run's claim stays open to its end."""
    if hasattr(config, "workerinput") or config.option.collectonly or config.option.help or config.option.version:
        return
    from django.conf import settings

    from orvane import preflight

    try:
        config._orvane_claim = preflight.before_tests(settings.DATABASES,
                                                      getattr(config.option, "numprocesses", None) or 0)
    except preflight.Problem as problem:
        raise pytest.UsageError(str(problem)) from None


def pytest_unconfigure(config):
    claim = getattr(config, "_orvane_claim", None)
    if claim is not None:
        claim.close()


@pytest.hookimpl(trylast=True)
def pytest_sessionstart(session):
    """Says what the silent first seconds are spent on: each test process
    creates its own test database (and migrates it) unless --reuse-db finds
    one from an earlier run."""
    config = session.config
    if hasattr(config, "workerinput"):
        return
    reporter = config.pluginmanager.get_plugin("terminalreporter")
    if reporter is None or config.option.collectonly:
        return
    from django.conf import settings

    from orvane import preflight

    workers = getattr(config.option, "numprocesses", None)
    names = []
    for conn in preflight.created_by_tests(settings.DATABASES):
        name = preflight.test_base_name(conn)
        names.append("%s_gw0%s" % (name, " to _gw%d" % (workers - 1) if workers > 1 else "") if workers else name)
    name = " and ".join(names) + (" (one per worker)" if workers else "")
    if config.getoption("reuse_db", False):
        reporter.write_line("Reusing test databases %s where they exist..." % name)
    else:
        reporter.write_line("Creating test databases %s, some 10-20 s of migrations..." % name)


@pytest.fixture(scope="session")
def django_db_setup(django_db_setup):
    yield
    # The test database can only be dropped once no session uses it.
    from django.db import connections

    connections[SHARED_ALIAS].close()


@pytest.fixture(autouse=True)
def _empty_shared_state(request):
    """Each database test starts with an empty shared cache, no named lock
    left over and no settings row remembered by this process: the cache is
    committed at once and the row outlives the transaction it was read in,
    so no rollback empties them, and which test ran before depends on how
    the tests are spread over the workers."""
    if request.node.get_closest_marker("django_db") is None:
        yield
        return
    request.getfixturevalue("django_db_setup")
    blocker = request.getfixturevalue("django_db_blocker")
    from django.db import connections

    from orvane.caching import cache_clear
    from ovsettings import models as settings_models

    def reset():
        settings_models._cached.clear()
        with blocker.unblock():
            cache_clear()
            with connections[SHARED_ALIAS].cursor() as cursor:
                cursor.execute("SELECT pg_advisory_unlock_all()")

    reset()
    yield
    reset()
