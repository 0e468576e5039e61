"""Sends the database cache's queries to the autocommit alias."""
from django.conf import settings


class SharedCacheRouter:
    def _route(self, model, **hints):
        if model._meta.app_label == "django_cache":
            return getattr(settings, "ORVANE_LOCK_DATABASE", "shared")
        return None

    db_for_read = _route
    db_for_write = _route
