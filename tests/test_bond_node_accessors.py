"""What a bond reads off its nodes: the current aggregator's addresses and
routing group, its space's private WAN flag, the capabilities both ends
support, the aggregators' version error and the bonder's protocols."""
from unittest import mock

import pytest

import factories
from dynamic_routing.models import BonderProtocol
from ovcore.capabilities import CAP_MTU_DETECTION, CAP_SCHEDULE_TUNING, CAP_SPEED_DETECTION
from ovcore.models.bond import Bond
from ovnode.models.aggregator import Aggregator

pytestmark = pytest.mark.django_db

ALL = CAP_MTU_DETECTION | CAP_SPEED_DETECTION | CAP_SCHEDULE_TUNING


def fresh(bond):
    return Bond.objects.get(pk=bond.pk)


def test_aggregator_shortcuts_follow_the_current_aggregator(django_assert_num_queries):
    primary = factories.aggregator(ip="192.0.2.1")
    secondary = factories.aggregator(ip="192.0.2.2", ipv6="2001:db8::2")
    bond = fresh(factories.bond(aggregator_=primary, secondary_aggregator=secondary, current_aggregator=secondary))
    current = bond.current_aggregator
    with django_assert_num_queries(0):  # the group's id, not the group
        assert bond.aggregator_routing_group == secondary.routing_group_id != primary.routing_group_id
    assert bond.aggregator_ip == current.ip and str(bond.aggregator_ip) == "192.0.2.2"
    assert type(bond.aggregator_ip) is type(current.ip)
    assert str(bond.aggregator_ipv6) == "2001:db8::2"
    assert fresh(factories.bond(aggregator_=primary)).aggregator_ipv6 is None


def test_private_wan_enabled_is_the_space_plans_flag():
    space = factories.space()
    bond = factories.bond(space=space)
    assert fresh(bond).private_wan_enabled is False
    factories.model("ovcore.MeshPlan").objects.filter(pk=space.private_wan_id).update(enabled=True)
    assert fresh(bond).private_wan_enabled is True


# Version classes of the capability table: none (not reported), below 2015.1, 2015.1 to
# below 2015.4, 2015.4 on.
NONE, OLD, MID, NEW = "", "2014.2", "2015.2", "2015.4"
MTU, SCHED = CAP_MTU_DETECTION, CAP_SCHEDULE_TUNING
CAPABILITY_TABLE = {
    NONE: {NONE: SCHED, OLD: 0, MID: 0, NEW: SCHED},
    OLD: {NONE: 0, OLD: 0, MID: 0, NEW: 0},
    MID: {NONE: 0, OLD: 0, MID: MTU, NEW: MTU},
    NEW: {NONE: SCHED, OLD: 0, MID: MTU, NEW: ALL},
}


@pytest.fixture
def ends():
    bond = factories.bond()

    def set_versions(bonder_version, aggregator_version):
        factories.node_status(bond.bonder, version=bonder_version)
        factories.node_status(bond.current_aggregator, version=aggregator_version)
        return fresh(bond)

    return set_versions


@pytest.mark.parametrize("bonder_version, aggregator_version, expected", [
    (b, a, caps) for b, row in CAPABILITY_TABLE.items() for a, caps in row.items()])
def test_capabilities_by_the_two_ends_versions(ends, bonder_version, aggregator_version, expected):
    assert ends(bonder_version, aggregator_version).capabilities == expected


def test_newer_software_numbering_counts_as_capable(ends):
    assert ends("6.1", "6.5").capabilities == ALL


@pytest.mark.parametrize("capability, expected", [
    (0, True),
    (CAP_MTU_DETECTION, True),
    (CAP_SPEED_DETECTION, False),
    (CAP_MTU_DETECTION | CAP_SCHEDULE_TUNING, False),
    (CAP_MTU_DETECTION | CAP_SPEED_DETECTION, False),
])
def test_has_capability_needs_every_bit(ends, capability, expected):
    bond = ends(MID, NEW)  # MTU detection only
    assert bond.has_capability(capability) is expected
    assert bond.has_capability(capability=capability) is expected


def test_capabilities_are_read_anew_each_time(ends):
    bond = ends(NEW, NEW)
    assert bond.has_capability(CAP_SPEED_DETECTION)
    status = bond.current_aggregator.status_subclass
    status.version = MID
    status.save()
    assert not bond.has_capability(CAP_SPEED_DETECTION)
    assert bond.capabilities == CAP_MTU_DETECTION


def test_has_capability_takes_one_argument(ends):
    bond = ends(NEW, NEW)
    with pytest.raises(TypeError):
        bond.has_capability()
    with pytest.raises(TypeError):
        bond.has_capability(1, 2)
    with pytest.raises(TypeError):
        bond.has_capability(flag=1)


def test_a_bond_without_nodes_has_no_capabilities_to_report():
    with pytest.raises(Bond.bonder.RelatedObjectDoesNotExist):
        Bond().capabilities


# ------------------------------------------------------------ version error

MESSAGE_BOTH = (
    "The version of SD-WAN on the bonder 6.5\n"
    "                    is greater than the version on both the primary aggregator 6.4\n"
    "                    and secondary aggregator 6.3. Please move the bond to\n"
    "                    different aggregators or upgrade aggregators Main-agg-a and Main-agg-b.")
MESSAGE_SECONDARY = (
    "The version of SD-WAN on the bonder 6.5\n"
    "                    is greater than the version on the secondary aggregator 6.3.\n"
    "                    Please change the bond's secondary aggregator or upgrade aggregator Main-agg-b.")
MESSAGE_PRIMARY = (
    "The version of SD-WAN on the bonder 6.5\n"
    "                is greater than the version on the primary aggregator 6.4. Please\n"
    "                move the bond to a different aggregator or upgrade aggregator Main-agg-a.")

BEHIND_PRIMARY, BEHIND_SECONDARY, CURRENT = "6.4", "6.3", "6.5"


@pytest.fixture
def versioned():
    space = factories.space(name="Main")

    def make(primary, primary_online, secondary=None, secondary_online=False):
        agg_a = factories.aggregator(name="agg-a", space=space)
        factories.node_status(agg_a, version=primary, openvpn_connected=primary_online)
        fields = {}
        if secondary is not None:
            agg_b = factories.aggregator(name="agg-b", space=space)
            factories.node_status(agg_b, version=secondary, openvpn_connected=secondary_online)
            fields["secondary_aggregator"] = agg_b
        bond = factories.bond(aggregator_=agg_a, space=space, **fields)
        factories.node_status(bond.bonder, version=CURRENT)
        return fresh(bond)

    return make


@pytest.mark.parametrize("primary, primary_online, secondary, secondary_online, expected", [
    # secondary online and behind, primary behind (online or not): both
    (BEHIND_PRIMARY, False, BEHIND_SECONDARY, True, MESSAGE_BOTH),
    (BEHIND_PRIMARY, True, BEHIND_SECONDARY, True, MESSAGE_BOTH),
    # secondary online and behind, primary not behind: the secondary's
    (CURRENT, True, BEHIND_SECONDARY, True, MESSAGE_SECONDARY),
    (CURRENT, False, BEHIND_SECONDARY, True, MESSAGE_SECONDARY),
    # secondary online and current, primary online and behind
    (BEHIND_PRIMARY, True, CURRENT, True, MESSAGE_PRIMARY),
    # a secondary that is not online counts as none
    (BEHIND_PRIMARY, True, BEHIND_SECONDARY, False, MESSAGE_PRIMARY),
    (BEHIND_PRIMARY, False, BEHIND_SECONDARY, False, None),
    # no secondary: the primary only, and only while online
    (BEHIND_PRIMARY, True, None, False, MESSAGE_PRIMARY),
    (BEHIND_PRIMARY, False, None, False, None),
    (CURRENT, True, None, False, None),
    ("6.5.9", True, None, False, None),  # only two parts of the version count
])
def test_version_error(versioned, primary, primary_online, secondary, secondary_online, expected):
    assert versioned(primary, primary_online, secondary, secondary_online).get_version_error() == expected


def test_version_error_asks_the_primary_first(versioned):
    bond = versioned(CURRENT, True, BEHIND_SECONDARY, True)
    asked = []
    real = Aggregator.version_lt

    def recorder(self, *args):
        asked.append((self.name, args))
        return real(self, *args)

    with mock.patch.object(Aggregator, "version_lt", recorder):
        bond.get_version_error()
    assert asked == [("agg-a", (CURRENT, 2)), ("agg-b", (CURRENT, 2))]


# ------------------------------------------------------------ protocols

@pytest.mark.parametrize("protocols, expected", [
    ([], False),
    ([(True, True), (True, False)], False),   # inside the private WAN only
    ([(False, False), (True, True)], False),  # outside ones are all disabled
    ([(True, True), (False, True)], True),
])
def test_has_protocol_outside_pwan(protocols, expected, django_assert_num_queries):
    bond = factories.bond()
    for private_wan, enabled in protocols:
        BonderProtocol.objects.create(bonder=bond.bonder, protocol="bgp", table_id=100,
                                      private_wan=private_wan, enabled=enabled)
    BonderProtocol.objects.create(bonder=factories.bonder(), protocol="bgp", table_id=100)  # another bonder's
    bond.bonder  # loaded with the bond
    with django_assert_num_queries(1):
        assert bond.has_protocol_outside_pwan() is expected


def test_configuration_tracking_reads_the_accessors_like_fields():
    agg = factories.aggregator(ip="192.0.2.9")
    bond = fresh(factories.bond(aggregator_=agg, tunnel_security="encryption", encryption_cipher="AES256"))
    tracked = bond.get_tracked_config(2)
    assert {k: tracked[k] for k in ["aggregator_ip", "aggregator_ipv6", "aggregator_routing_group",
                                    "private_wan_enabled", "uacctd_enabled", "uacctd_configuration",
                                    "tunnel_authenticate", "filter_unrecognized_traffic"]} == {
        "aggregator_ip": "192.0.2.9", "aggregator_ipv6": None, "aggregator_routing_group": agg.routing_group_id,
        "private_wan_enabled": False, "uacctd_enabled": False, "uacctd_configuration": "",
        "tunnel_authenticate": False, "filter_unrecognized_traffic": False}
    assert tracked["encryption_priority_string"] == bond.encryption_priority_string != tracked[
        "encryption_aggregator_priority_string"]


ACCESSORS = [  # in declaration order; M marks plain methods, the rest are properties
    "legacy_legs", "legacy_routes", "legacy_connectedips",
    "get_public_routed_ipv4_networks:M", "get_public_routed_ipv6_networks:M",
    "update_flow_collector_assignments:M", "get_version_error:M", "has_protocol_outside_pwan:M",
    "aggregator_ip", "aggregator_ipv6", "aggregator_routing_group", "private_wan_enabled", "uacctd_enabled",
    "uacctd_connected_ip", "uacctd_connected_ip6", "uacctd_configuration",
    "capabilities", "has_capability:M",
    "mobilebroadband_legs", "interface_legs", "has_cell_legs", "can_have_qos_charting_data",
    "has_routing_objects",
    "tunnel_authenticate", "filter_unrecognized_traffic", "encryption_priority_string",
    "encryption_aggregator_priority_string", "encryption_enabled",
]


def test_accessors_are_bound_in_declaration_order_with_their_kinds():
    names = [entry.split(":")[0] for entry in ACCESSORS]
    members = list(Bond.__dict__)
    assert [m for m in members if m in names] == names
    assert members.index("__getattr__") < members.index(names[0])
    for entry in ACCESSORS:
        name, _, kind = entry.partition(":")
        value = Bond.__dict__[name]
        assert isinstance(value, property) is (kind != "M"), name
        if kind == "M":
            assert callable(getattr(Bond(), name))
