"""Filter values: what the filter renderer turns into BIRD text.

A filter is a list of terms tried in order, each accepting or rejecting the
routes whose network matches one of its prefix patterns, and a default
action for the routes no term matched.
"""
from dynamic_routing.api.types.base import Value


class FilterTerm(Value):
    fields = ("action", "networks")


class FilterValue(Value):
    fields = ("bird_name", "terms", "default_action")

    def __init__(self, row=None, **values):
        if row is not None:
            self.bird_name = row.bird_name
            self.terms = [FilterTerm(**term) for term in row.terms]
            self.default_action = row.default_action
        super().__init__(**values)


class AggregatorFilter(FilterValue):
    pass


class SpaceFilter(FilterValue):
    pass


class BonderFilter(FilterValue):
    pass
