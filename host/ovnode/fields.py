"""Field types of the node application."""
import re

from django.core.validators import RegexValidator
from django.db import models
from django.db.models.query_utils import DeferredAttribute

from orvane.debpackageversion import release_key

# What node software reports as its version: Debian version characters only.
validate_version_text = RegexValidator(
    r"^[0-9A-Za-z.+~:-]*$", "Enter a version made of letters, digits and the characters . + ~ : -"
)


class NodeVersion(str):
    """A node software version text that orders as releases do.

    Equality and hashing stay those of the text; only the ordering
    operators follow release order, so "2014.10" is above "2014.2" and
    "6.1" above "2015.4". An empty version is below every other.
    """

    __slots__ = ()

    def _key(self):
        return release_key(self)

    @staticmethod
    def _other_key(other):
        if isinstance(other, str) or other is None:
            return release_key(other)
        return NotImplemented

    def __lt__(self, other):
        key = self._other_key(other)
        return NotImplemented if key is NotImplemented else self._key() < key

    def __le__(self, other):
        key = self._other_key(other)
        return NotImplemented if key is NotImplemented else self._key() <= key

    def __gt__(self, other):
        key = self._other_key(other)
        return NotImplemented if key is NotImplemented else self._key() > key

    def __ge__(self, other):
        key = self._other_key(other)
        return NotImplemented if key is NotImplemented else self._key() >= key

    __eq__ = str.__eq__
    __hash__ = str.__hash__


def as_node_version(value):
    if value is None or isinstance(value, NodeVersion):
        return value
    return NodeVersion(value)


class _VersionAttribute(DeferredAttribute):
    """Keeps whatever is assigned as a `NodeVersion`."""

    def __set__(self, instance, value):
        instance.__dict__[self.field.attname] = as_node_version(value)


class VersionField(models.CharField):
    """The software version a node reports, stored as text."""

    descriptor_class = _VersionAttribute
    default_validators = [validate_version_text]

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("max_length", 64)
        super().__init__(*args, **kwargs)

    def deconstruct(self):
        name, path, args, kwargs = super().deconstruct()
        if kwargs.get("max_length") == 64:
            del kwargs["max_length"]
        return name, path, args, kwargs

    def from_db_value(self, value, expression, connection):
        return as_node_version(value)

    def to_python(self, value):
        return as_node_version(super().to_python(value))

    def get_prep_value(self, value):
        value = super().get_prep_value(value)
        return None if value is None else str(value)
