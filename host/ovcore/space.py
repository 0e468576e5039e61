"""Helpers around the space tree that model modules need at load time."""
from django.apps import apps


def get_root_space_id():
    """Primary key of the root space (the one without parent), created on
    first use so that a fresh database can take bonds and nodes at once."""
    Space = apps.get_model("ovcore", "Space")
    root = Space.objects.filter(parent__isnull=True).order_by("lft", "id").first()
    if root is None:
        root = Space(name="Root", key="root")
        root.save()
    return root.pk
