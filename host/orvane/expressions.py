"""Query expressions shared by the model modules."""
from django.db.models import Exists, OuterRef, Subquery  # noqa: F401

__all__ = ["Exists", "OuterRef", "Subquery"]
