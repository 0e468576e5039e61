"""Static routes of a routing protocol."""
from dynamic_routing.api.types.base import Value


class StaticRoute(Value):
    """`destination` is "interface" (through `interface`), "gateway"
    (through `gateway`), "blackhole", "unreachable" or "prohibit"."""

    fields = ("network", "destination", "interface", "gateway")


class Static(Value):
    fields = ("routes",)

    @classmethod
    def from_settings(cls, data):
        return cls(routes=[StaticRoute(**route) for route in (data or {}).get("routes", [])])
