"""Babel settings of a routing protocol."""
from dynamic_routing.api.types.base import Value


class BabelInterface(Value):
    """One Babel interface entry: the interfaces it covers and their link
    settings. `port` unset means Babel's own port."""

    fields = ("interfaces", "type", "rxcost", "port")


class Babel(Value):
    fields = ("interfaces",)

    @classmethod
    def from_settings(cls, data):
        return cls(interfaces=[BabelInterface(**entry) for entry in (data or {}).get("interfaces", [])])
