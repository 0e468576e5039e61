"""Core models: the host's own, then the bond and mesh-plan modules.

Importing the extension modules here is what makes Django's app loading
define their models; they may only be imported once the app registry is
populating models.
"""
from ovcore.models.space import Space  # noqa: F401
from ovcore.models.routinggroup import RoutingGroup  # noqa: F401

from ovcore.models import bond  # noqa: F401  (the deliverables come last)
from ovcore.models import meshplan  # noqa: F401
