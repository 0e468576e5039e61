"""Helpers around the space tree that model modules need at load time."""
from django.apps import apps


def get_root_space_id():
    """Primary key of the root space (the one without parent), created on
    first use so that a fresh database can take bonds and nodes at once."""
    Space = apps.get_model("ovcore", "Space")
    # Only the key is read: this also runs while migrations add columns that
    # default to the root space, when the table may not have all its columns.
    pk = Space.objects.filter(parent__isnull=True).order_by("lft", "id").values_list("pk", flat=True).first()
    if pk is None:
        root = Space(name="Root", key="root")
        root.save()
        pk = root.pk
    return pk
