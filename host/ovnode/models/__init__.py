"""Node models: the host's own, then the aggregator and bonder modules."""
from ovnode.models import aggregator  # noqa: F401
from ovnode.models import bonder  # noqa: F401
