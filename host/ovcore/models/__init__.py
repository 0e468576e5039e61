"""Core models: the host's own, then the bond and mesh-plan modules.

Importing the extension modules here is what makes Django's app loading
define their models; they may only be imported once the app registry is
populating models.
"""
from ovcore.models.space import NodeSetup, Space  # noqa: F401
from ovcore.models.routinggroup import RoutingGroup  # noqa: F401
from ovcore.models.ipallocation import IPAllocation, RoutingGroupIPAllocation  # noqa: F401
from ovcore.models.delegatedipallocation import DelegatedIPAllocation  # noqa: F401
from ovcore.models.interface import (  # noqa: F401
    BridgeInterface,
    EthernetInterface,
    Interface,
    SpaceVLANInterface,
    VLANInterface,
    VXLANEndpoint,
    VXLANInterface,
)
from ovcore.models.leg import (  # noqa: F401
    Addressing,
    AutoIPv6Addressing,
    DHCPAddressing,
    DHCPLeg,
    InterfaceLeg,
    LegacyLeg,
    LegacyMobileBroadbandLeg,
    Leg,
    LegOutage,
    LegStatus,
    MobileBroadbandLeg,
    PPPoEAddressing,
    PPPoELeg,
    ProviderProfile,
    StaticAddressing,
    StaticLeg,
)
from ovcore.models.outboundgateway import (  # noqa: F401
    NatRule,
    OutboundGateway,
    PortForwardRule,
    RoutingGroupNatRuleAssignment,
    RoutingGroupOutboundGatewayAssignment,
    RoutingGroupPortForwardRuleAssignment,
)
from ovcore.models.connectedip import (  # noqa: F401
    ConnectedIP,
    DHCPv6NonTemporaryAddressService,
    DHCPv6PrefixDelegationService,
    DnsmasqService,
    RouterAdvertisementService,
)
from ovcore.models.cpenatip import CpeNatIP  # noqa: F401
from ovcore.models.route import Route  # noqa: F401
from ovcore.models.bondservice import DNSCacheService  # noqa: F401

from orvane.built import require_built  # noqa: E402

# A clear message before the first build, not a circular-import one.
require_built(__name__, "bond", "meshplan")

from ovcore.models import bond  # noqa: F401  (the deliverables come last)
from ovcore.models import meshplan  # noqa: F401
