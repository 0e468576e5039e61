"""The server's project is told at `manage.py check --database` when the
shared cache's table was never created."""
import pytest
from django.conf import settings
from django.core import checks
from django.test import override_settings

pytestmark = pytest.mark.django_db

MISSING = ('The shared cache\'s table "orvane_cache_never_created" does not exist in database "default": '
           'run "manage.py createcachetable".')


def _errors(**kwargs):
    return [(m.id, m.msg) for m in checks.run_checks(tags=[checks.Tags.caches], **kwargs)]


def test_a_missing_shared_cache_table_is_one_error_of_the_database_checks():
    assert _errors(databases=["default"]) == []
    alias = getattr(settings, "ORVANE_SHARED_CACHE", "default")
    caches = {alias: dict(settings.CACHES[alias], LOCATION="orvane_cache_never_created")}
    with override_settings(CACHES=caches):
        assert _errors(databases=["default"]) == [("orvane.E001", MISSING)]
        # Without a database to check, nothing is read.
        assert _errors() == []
