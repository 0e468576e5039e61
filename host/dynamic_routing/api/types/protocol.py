"""Protocol values: what the protocol renderer turns into BIRD text.

A value is built empty, to be filled by its caller, or from one stored
protocol row; a value built from a row carries the row's kind, its enabled
flag, its space (or, for a bonder, its private WAN flag) and its kind's
settings, with every list entry at the position it has in the row. The
channel dictionaries (`ipv4`, `ipv6`), the protocol name and the VRF are
the caller's to set.
"""
from dynamic_routing.api.types.babel import Babel, BabelInterface  # noqa: F401
from dynamic_routing.api.types.base import Value
from dynamic_routing.api.types.bgp import BGP, BGPEndpoint  # noqa: F401
from dynamic_routing.api.types.ospf import OSPF, OSPFArea, OSPFInterface  # noqa: F401
from dynamic_routing.api.types.static import Static, StaticRoute  # noqa: F401

SETTINGS_TYPES = {"babel": Babel, "bgp": BGP, "ospf": OSPF, "static": Static}

_COMMON_FIELDS = (
    "protocol", "protocol_name", "enabled", "vrf", "router_id", "debug", "ipv4", "ipv6",
    "static", "ospf", "bgp", "babel", "kernel",
)


class ProtocolValue(Value):
    fields = _COMMON_FIELDS

    def __init__(self, row=None, **values):
        if row is not None:
            self.protocol = row.protocol
            self.enabled = row.enabled
            self._take_owner(row)
            settings_type = SETTINGS_TYPES.get(row.protocol)
            if settings_type is not None:
                setattr(self, row.protocol, settings_type.from_settings(row.settings))
        super().__init__(**values)

    def _take_owner(self, row):
        pass


class AggregatorProtocol(ProtocolValue):
    """Value of an aggregator's or a space's protocol row."""

    fields = _COMMON_FIELDS + ("space",)

    def _take_owner(self, row):
        self.space = row.space


class BonderProtocol(ProtocolValue):
    """Value of a bonder's protocol row."""

    fields = _COMMON_FIELDS + ("private_wan",)

    def _take_owner(self, row):
        self.private_wan = row.private_wan
