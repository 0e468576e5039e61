import pytest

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


def pytest_collection_modifyitems(items):
    for item in items:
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


@pytest.fixture(scope="session")
def django_db_setup(django_db_setup):
    yield
    # The test database can only be dropped once no session uses it.
    from django.db import connections

    connections[SHARED_ALIAS].close()


@pytest.fixture(autouse=True)
def _empty_shared_state(request):
    """Each database test starts with an empty shared cache and no named lock
    left over: the cache is committed at once, so no rollback empties it."""
    if request.node.get_closest_marker("django_db") is None:
        yield
        return
    request.getfixturevalue("django_db_setup")
    blocker = request.getfixturevalue("django_db_blocker")
    from django.db import connections

    from orvane.caching import cache_clear

    def reset():
        with blocker.unblock():
            cache_clear()
            with connections[SHARED_ALIAS].cursor() as cursor:
                cursor.execute("SELECT pg_advisory_unlock_all()")

    reset()
    yield
    reset()
