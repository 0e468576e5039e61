"""The database-backed global settings: a single row."""
from django.db import models, transaction


class Settings(models.Model):
    default_leg_mtu_detection_time = models.IntegerField(default=24)
    default_batched_leg_tx = models.BooleanField(default=False)
    default_administrative_profile = models.CharField(max_length=256, blank=True, default="default")

    class Meta:
        app_label = "ovsettings"

    @classmethod
    def get(cls):
        """The settings row, created with its defaults the first time."""
        row = cls.objects.filter(pk=1).first()
        if row is None:
            with transaction.atomic():
                row, _ = cls.objects.get_or_create(pk=1)
        return row

    @classmethod
    def get_setting(cls, name, cache=True):
        """One setting's value; `cache` false reads the database now."""
        if name.startswith("_") or name not in _setting_names():
            raise KeyError("unknown global setting: %s" % name)
        if cache and _cached.get("row") is not None:
            return getattr(_cached["row"], name)
        row = cls.get()
        _cached["row"] = row
        return getattr(row, name)

    def save(self, *args, **kwargs):
        self.pk = 1
        super().save(*args, **kwargs)
        _cached.pop("row", None)


_cached = {}


def _setting_names():
    return {f.attname for f in Settings._meta.concrete_fields if f.attname != "id"}
