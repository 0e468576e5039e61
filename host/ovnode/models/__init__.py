"""Node models: the host's own, then the aggregator and bonder modules."""
from ovnode.models.node import Node, NodeAuthorization, NodeStatus  # noqa: F401
from ovnode.models.taskcall import TaskCall  # noqa: F401
from ovnode.models.privatewanrouter import PrivateWANRouter  # noqa: F401

from orvane.built import require_built  # noqa: E402

# A clear message before the first build, not a circular-import one.
require_built(__name__, "aggregator", "bonder")

from ovnode.models import aggregator  # noqa: F401  (the deliverables come last)
from ovnode.models import bonder  # noqa: F401
