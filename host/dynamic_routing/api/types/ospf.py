"""OSPF settings of a routing protocol."""
from dynamic_routing.api.types.base import Value


class OSPFInterface(Value):
    fields = ("interfaces", "cost", "type")


class OSPFArea(Value):
    fields = ("id", "interfaces")


class OSPF(Value):
    fields = ("version", "channel", "areas")

    @classmethod
    def from_settings(cls, data):
        data = dict(data or {})
        areas = []
        for area in data.pop("areas", []):
            area = dict(area)
            entries = [OSPFInterface(**entry) for entry in area.pop("interfaces", [])]
            areas.append(OSPFArea(interfaces=entries, **area))
        return cls(areas=areas, **data)
