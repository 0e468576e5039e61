"""Every core name the model modules bind at load time is there."""
import importlib

import pytest

NAMES = [
    ("ovcore.capabilities", ["CAP_MTU_DETECTION", "CAP_SPEED_DETECTION", "CAP_SCHEDULE_TUNING"]),
    ("ovcore.fields", ["IntegerRangeField", "FloatRangeField"]),
    ("ovcore.utils", ["RoutingMethod", "get_downtime_prevented_by_bond", "prefetch_property", "round_to_mbps",
                      "ValidationErrorCollection"]),
    ("ovcore.randstring", ["randstring"]),
    ("ovcore.validators", ["validate_wrr", "AddressFamilyValidator"]),
    ("ovcore.signals", ["bond_created", "bond_updated", "bond_deleted", "bond_moved", "bond_changed_qos_profile",
                        "bond_removed_qos_profile", "bond_restarted", "bond_active_legs_up",
                        "bond_changed_classification_profile", "bond_removed_classification_profile",
                        "pre_delete_allocation", "pre_delete_delegation"]),
    ("ovcore.space", ["get_root_space_id"]),
    ("ovcore.allocation", ["validate_allocated_in_space", "validate_allocated_to_routing_group"]),
    ("ovcore.models.managers", ["TrackUserManager"]),
    ("ovcore.models.leg", ["InterfaceLeg", "MobileBroadbandLeg"]),
    ("ovcore.models.interface", ["EthernetInterface", "SpaceVLANInterface", "VXLANInterface", "VXLANEndpoint",
                                 "BridgeInterface"]),
    ("ovcore.models.routinggroup", ["RoutingGroup"]),
    ("ovcore.models.space", ["Space"]),
    ("ovcore.models.ipallocation", ["AbstractAllocationConsumption", "IPAllocation", "RoutingGroupIPAllocation"]),
    ("ovcore.models.delegatedipallocation", ["DelegatedIPAllocation"]),
    ("ovcore.models.connectedip", ["DHCPv6NonTemporaryAddressService", "DHCPv6PrefixDelegationService",
                                   "RouterAdvertisementService"]),
    ("orvane.fields", ["ArrayField"]),
    ("orvane.expressions", ["Subquery", "OuterRef"]),
]


@pytest.mark.parametrize("module,names", NAMES)
def test_names_are_importable(module, names):
    loaded = importlib.import_module(module)
    missing = [n for n in names if not hasattr(loaded, n)]
    assert not missing


def test_capabilities_are_distinct_bits():
    from ovcore import capabilities as c

    bits = [c.CAP_MTU_DETECTION, c.CAP_SPEED_DETECTION, c.CAP_SCHEDULE_TUNING]
    assert all(b and b & (b - 1) == 0 for b in bits)
    assert len(set(bits)) == 3
