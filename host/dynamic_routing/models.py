"""Stored routing protocols and filters of bonders, aggregators and spaces.

The relations to the bonder and aggregator models are declared with those
models' schema; until then these rows stand without their owner.
"""
from django.core.exceptions import ValidationError
from django.core.validators import MaxValueValidator, MinValueValidator
from django.db import models

from dynamic_routing import validation

PROTOCOL_KINDS = (
    ("static", "Static routes"),
    ("ospf", "OSPF"),
    ("bgp", "BGP"),
    ("babel", "Babel"),
)
IMPORT_EXPORT_CHOICES = (
    ("all", "All routes"),
    ("none", "No routes"),
    ("filter", "Routes the filter accepts"),
)
FILTER_ACTIONS = (("accept", "Accept"), ("reject", "Reject"))
FAMILIES = ("ipv4", "ipv6")


class RoutingFilter(models.Model):
    """A filter: terms tried in order, then the default action. Its BIRD
    name is made from its kind and id, so that no two filters of one node's
    text, and no filter and a fixed name, can share a name."""

    bird_name_prefix = None

    name = models.CharField(max_length=128)
    terms = models.JSONField(default=list, blank=True)
    default_action = models.CharField(max_length=6, choices=FILTER_ACTIONS, default="accept")

    class Meta:
        abstract = True
        ordering = ["id"]

    def __str__(self):
        return self.name

    @property
    def bird_name(self):
        if self.pk is None:
            return None
        return "%s_%d" % (self.bird_name_prefix, self.pk)

    def clean(self):
        super().clean()
        problems = validation.terms_problems(self.terms)
        if problems:
            raise ValidationError({"terms": list(problems)})


class RoutingProtocol(models.Model):
    """A routing protocol: its kind, the kernel table it works on, what it
    imports and exports per family, and its kind's settings (`settings`,
    read through `static`, `ospf`, `bgp` or `babel`)."""

    protocol = models.CharField(max_length=16, choices=PROTOCOL_KINDS)
    table_id = models.PositiveIntegerField(validators=[MinValueValidator(1), MaxValueValidator(2147483647)])
    enabled = models.BooleanField(default=True)
    settings = models.JSONField(default=dict, blank=True)
    ipv4_import = models.CharField(max_length=8, choices=IMPORT_EXPORT_CHOICES, default="all")
    ipv4_export = models.CharField(max_length=8, choices=IMPORT_EXPORT_CHOICES, default="none")
    ipv6_import = models.CharField(max_length=8, choices=IMPORT_EXPORT_CHOICES, default="all")
    ipv6_export = models.CharField(max_length=8, choices=IMPORT_EXPORT_CHOICES, default="none")

    # Space protocols are bound to the aggregators' interfaces in the space.
    settings_for_space = False

    class Meta:
        abstract = True
        ordering = ["id"]

    def __str__(self):
        return "%s protocol %s" % (self.protocol, self.pk)

    def _settings_of(self, kind):
        from dynamic_routing.api.types.protocol import SETTINGS_TYPES

        if self.protocol != kind:
            return None
        return SETTINGS_TYPES[kind].from_settings(self.settings)

    @property
    def static(self):
        return self._settings_of("static")

    @property
    def ospf(self):
        return self._settings_of("ospf")

    @property
    def bgp(self):
        return self._settings_of("bgp")

    @property
    def babel(self):
        return self._settings_of("babel")

    def filter_owner_matches(self, routing_filter):
        return True

    def clean(self):
        super().clean()
        errors = {}
        problems = validation.settings_problems(self.protocol, self.settings, self.settings_for_space)
        if problems:
            errors["settings"] = list(problems)
        for family in FAMILIES:
            for direction in ("import", "export"):
                mode = getattr(self, "%s_%s" % (family, direction))
                name = "%s_%s_filter" % (family, direction)
                routing_filter = getattr(self, name)
                if mode == "filter" and routing_filter is None:
                    errors[name] = ["Choose the filter that decides what is %sed." % direction]
                elif mode != "filter" and routing_filter is not None:
                    errors[name] = ["A filter is only used when %s is set to filter." % direction]
                elif routing_filter is not None and not self.filter_owner_matches(routing_filter):
                    errors[name] = ["The filter belongs to another owner."]
        if errors:
            raise ValidationError(errors)


def _filter_fk(model):
    return models.ForeignKey(model, null=True, blank=True, related_name="+", on_delete=models.CASCADE)


class BonderFilter(RoutingFilter):
    bird_name_prefix = "bonder_filter"

    bonder = models.ForeignKey("ovnode.Bonder", on_delete=models.CASCADE)

    class Meta(RoutingFilter.Meta):
        pass


class AggregatorFilter(RoutingFilter):
    bird_name_prefix = "aggregator_filter"

    aggregator = models.ForeignKey("ovnode.Aggregator", on_delete=models.CASCADE)

    class Meta(RoutingFilter.Meta):
        pass


class SpaceFilter(RoutingFilter):
    bird_name_prefix = "space_filter"

    space = models.ForeignKey("ovcore.Space", on_delete=models.CASCADE)

    class Meta(RoutingFilter.Meta):
        pass


class BonderProtocol(RoutingProtocol):
    """A bonder's protocol; `private_wan` marks one that runs inside the
    private WAN of the bond's space."""

    bonder = models.ForeignKey("ovnode.Bonder", on_delete=models.CASCADE)
    private_wan = models.BooleanField(default=False)
    ipv4_import_filter = _filter_fk(BonderFilter)
    ipv4_export_filter = _filter_fk(BonderFilter)
    ipv6_import_filter = _filter_fk(BonderFilter)
    ipv6_export_filter = _filter_fk(BonderFilter)

    class Meta(RoutingProtocol.Meta):
        pass

    def filter_owner_matches(self, routing_filter):
        return getattr(routing_filter, "bonder_id", None) == getattr(self, "bonder_id", None)

    @property
    def properly_enabled(self):
        if not self.enabled:
            return False
        if not self.private_wan:
            return True
        return bool(self.bonder.bond.space.private_wan.enabled)


class AggregatorProtocol(RoutingProtocol):
    """An aggregator's own protocol, optionally run inside a space."""

    aggregator = models.ForeignKey("ovnode.Aggregator", on_delete=models.CASCADE)

    space = models.ForeignKey("ovcore.Space", null=True, blank=True, on_delete=models.CASCADE)
    ipv4_import_filter = _filter_fk(AggregatorFilter)
    ipv4_export_filter = _filter_fk(AggregatorFilter)
    ipv6_import_filter = _filter_fk(AggregatorFilter)
    ipv6_export_filter = _filter_fk(AggregatorFilter)

    class Meta(RoutingProtocol.Meta):
        pass

    def filter_owner_matches(self, routing_filter):
        return getattr(routing_filter, "aggregator_id", None) == getattr(self, "aggregator_id", None)

    @property
    def properly_enabled(self):
        """Enabled, and not tied to a space whose private WAN is off (such a
        protocol is written into the text disabled)."""
        if not self.enabled:
            return False
        if self.space_id is None:
            return True
        return bool(self.space.private_wan.enabled)


class SpaceProtocol(RoutingProtocol):
    """A protocol of a space's private WAN, run by the aggregators of the
    routing groups it names."""

    settings_for_space = True

    space = models.ForeignKey("ovcore.Space", on_delete=models.CASCADE)
    routing_groups = models.ManyToManyField("ovcore.RoutingGroup", blank=True)
    ipv4_import_filter = _filter_fk(SpaceFilter)
    ipv4_export_filter = _filter_fk(SpaceFilter)
    ipv6_import_filter = _filter_fk(SpaceFilter)
    ipv6_export_filter = _filter_fk(SpaceFilter)

    class Meta(RoutingProtocol.Meta):
        pass

    def filter_owner_matches(self, routing_filter):
        return routing_filter.space_id == self.space_id

    @property
    def properly_enabled(self):
        return self.enabled and bool(self.space.private_wan.enabled)
