"""Routing values: plain records with attribute access.

A value keeps its fields as instance attributes, in the order they were
set, so `vars(value)`, `dict(value)` and `value.dict()` give its fields.
Reading a declared field that was never set gives None; nested settings
stay mutable in place, and lists keep their positions.
"""
import copy


class Value:
    #: The fields the value knows; reading one that is unset gives None.
    fields = ()

    def __init__(self, **values):
        for name, value in values.items():
            setattr(self, name, value)

    def __getattr__(self, name):
        if name in type(self).fields:
            return None
        raise AttributeError("%s has no field %r" % (type(self).__name__, name))

    # The mapping protocol, so that dict(value) is the value's fields.
    def keys(self):
        return list(vars(self))

    def __getitem__(self, name):
        try:
            return vars(self)[name]
        except KeyError:
            raise KeyError(name) from None

    def __contains__(self, name):
        return name in vars(self)

    def __iter__(self):
        return iter(vars(self))

    def get(self, name, default=None):
        return vars(self).get(name, default)

    def dict(self):
        """The fields as plain dictionaries and lists, all the way down."""
        return to_plain(self)

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return vars(self) == vars(other)

    __hash__ = None

    def __repr__(self):
        return "%s(%s)" % (type(self).__name__, ", ".join("%s=%r" % item for item in vars(self).items()))


def to_plain(value):
    """Values, mappings and sequences turned into dicts and lists."""
    if isinstance(value, Value):
        return {name: to_plain(item) for name, item in vars(value).items()}
    if isinstance(value, dict):
        return {name: to_plain(item) for name, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_plain(item) for item in value]
    return value


def field(value, name, default=None):
    """A field of a value or a key of a mapping, the same way."""
    if isinstance(value, dict):
        return value.get(name, default)
    if isinstance(value, Value):
        return vars(value).get(name, default)
    if value is None:
        return default
    return getattr(value, name, default)


def reader(value):
    """`field` bound to one value: a function of a name and a default."""
    if isinstance(value, dict):
        return value.get
    if isinstance(value, Value):
        return vars(value).get
    return lambda name, default=None: field(value, name, default)


def copied(data):
    return copy.deepcopy(data) if data is not None else None
