"""BGP settings of a routing protocol."""
from dynamic_routing.api.types.base import Value


class BGPEndpoint(Value):
    """One end of a session: `ip` an address (or, for the neighbour, a
    `range` of addresses), `port` and `asn`."""

    fields = ("ip", "range", "port", "asn")


class BGP(Value):
    fields = (
        "direct", "multihop", "local", "neighbor", "interface", "connect_delay_time", "connect_retry_time",
        "error_wait_time", "hold_time", "startup_hold_time", "keepalive_time", "strict_bind", "ipv4", "ipv6",
    )

    @classmethod
    def from_settings(cls, data):
        data = dict(data or {})
        local = BGPEndpoint(**data.pop("local", {}))
        neighbor = BGPEndpoint(**data.pop("neighbor", {}))
        return cls(local=local, neighbor=neighbor, **data)
