"""Small helpers the model modules share."""
import enum
from datetime import timedelta

from django.core.exceptions import NON_FIELD_ERRORS, ValidationError


class RoutingMethod(enum.Enum):
    """Where a bond's routing object is routed: added to the aggregator's
    routing table, carried over the private WAN, or routed by nobody (a
    disabled object)."""

    AGGREGATOR = "aggregator"
    PRIVATE_WAN = "private-wan"
    NONE = "none"


def round_to_mbps(rate):
    """A rate in bit/s as whole megabits per second, as the legacy record
    lists show them."""
    if rate is None:
        return 0
    return int(round(float(rate) / 1000000.0))


def get_downtime_prevented_by_bond(bond, start, end):
    """The time within [start, end) during which at least one of the bond's
    legs was down while the bond stayed up: the downtime the bond spared its
    site. Leg outages are the leg status history rows of the bond's legs."""
    from ovcore.models.leg import LegOutage

    if end <= start:
        return timedelta(0)
    spans = []
    for outage in LegOutage.objects.filter(leg__bond=bond, started__lt=end).order_by("started"):
        stop = outage.ended or end
        if stop <= start:
            continue
        spans.append((max(outage.started, start), min(stop, end)))
    total = timedelta(0)
    current = None
    for lo, hi in spans:
        if current is None or lo > current[1]:
            if current is not None:
                total += current[1] - current[0]
            current = [lo, hi]
        else:
            current[1] = max(current[1], hi)
    if current is not None:
        total += current[1] - current[0]
    return total


class prefetch_property:
    """Class attribute giving the rows of a reverse relation: the prefetched
    rows when the object was loaded with them, else a fresh query."""

    def __init__(self, name):
        self.name = name

    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        cache = getattr(instance, "_prefetched_objects_cache", {})
        if self.name in cache:
            return cache[self.name]
        manager = getattr(instance, self.name)
        return manager.all()


class ValidationErrorCollection(ValidationError):
    """Gathers validation errors and is raised once at the end: false while
    empty, true after an `add`."""

    def __init__(self):
        self.error_dict = {}

    def add(self, error):
        if not isinstance(error, ValidationError):
            error = ValidationError(error)
        for field, errors in error.update_error_dict({}).items():
            self.error_dict.setdefault(field, []).extend(errors)

    def __bool__(self):
        return bool(self.error_dict)

    def __len__(self):
        return sum(len(v) for v in self.error_dict.values())

    @property
    def non_field_errors(self):
        return self.error_dict.get(NON_FIELD_ERRORS, [])
