"""Managers shared by the core models."""
from django.db import models


class TrackUserQuerySet(models.QuerySet):
    """Rows loaded through `as_user(user)` carry the acting user as `_user`,
    which saves and change handlers pass on to configuration updates."""

    _acting_user = None

    def as_user(self, user):
        clone = self._chain()
        clone._acting_user = user
        return clone

    def _clone(self):
        clone = super()._clone()
        clone._acting_user = self._acting_user
        return clone

    def _fetch_all(self):
        first = self._result_cache is None
        super()._fetch_all()
        if first and self._acting_user is not None:
            for obj in self._result_cache:
                if isinstance(obj, models.Model):
                    obj._user = self._acting_user


class TrackUserManager(models.Manager.from_queryset(TrackUserQuerySet)):
    use_in_migrations = False
