"""The bond's legs by kind, its QoS charting source, whether it has routing
objects, and its tunnel security values."""
from unittest import mock

import pytest

import factories
from ovcore.models import bond as bondmod
from ovcore.models.bond import Bond
from ovcore.models.leg import InterfaceLeg, MobileBroadbandLeg
from ovnode.models.aggregator import Aggregator
from ovqos.models import Profile

pytestmark = pytest.mark.django_db


def fresh(bond):
    return Bond.objects.get(pk=bond.pk)


class TestLegs:
    def test_leg_query_sets_hold_the_bonds_legs_of_each_kind(self, django_assert_num_queries):
        bond = factories.bond()
        cell = MobileBroadbandLeg.objects.create(bond=bond, link_mode="offline")
        wired = InterfaceLeg.objects.create(bond=bond)
        MobileBroadbandLeg.objects.create(bond=factories.bond())
        with django_assert_num_queries(0):
            cells, wires = bond.mobilebroadband_legs, bond.interface_legs
        assert list(cells) == [cell] and list(wires) == [wired]
        late = MobileBroadbandLeg.objects.create(bond=bond)
        assert list(cells.all()) == [cell, late]  # evaluated when asked, not when read

    @pytest.mark.parametrize("legs, expected", [
        ([], False),
        ([(MobileBroadbandLeg, "idle")], True),
        ([(MobileBroadbandLeg, "active")], True),
        ([(MobileBroadbandLeg, "offline")], False),
        ([(InterfaceLeg, "active"), (InterfaceLeg, "idle")], False),
    ])
    def test_has_cell_legs(self, legs, expected, django_assert_num_queries):
        bond = factories.bond()
        for kind, mode in legs:
            kind.objects.create(bond=bond, link_mode=mode)
        with django_assert_num_queries(1):
            assert bond.has_cell_legs is expected


class TestQosCharting:
    @pytest.fixture
    def make(self, settings):
        settings.MINIMUM_QOS_DATA_VERSION = "2015.4"

        def make(bonder, primary, secondary=None, profile=True):
            agg = factories.node_status(factories.aggregator(), version=primary)
            fields = {"qos_profile": Profile.objects.create(name="p") if profile else None}
            if secondary is not None:
                fields["secondary_aggregator"] = factories.node_status(factories.aggregator(), version=secondary)
            bond = factories.bond(aggregator_=agg, **fields)
            factories.node_status(bond.bonder, version=bonder)
            return fresh(bond)

        return make

    def test_a_secondary_at_the_minimum_version_is_enough(self, make):
        bond = make("2015.2", "2015.2", "2015.4")
        assert bond.can_have_qos_charting_data == bond.qos_profile
        assert isinstance(bond.can_have_qos_charting_data, Profile)

    def test_without_a_profile_there_is_nothing_to_chart(self, make):
        assert make("2015.2", "2015.2", "2015.4", profile=False).can_have_qos_charting_data is None

    @pytest.mark.parametrize("secondary", [None, "2015.2"])
    def test_no_node_qualifies(self, make, secondary):
        assert make("2015.2", "2015.2", secondary).can_have_qos_charting_data is False

    def test_a_qualifying_bonder_ends_the_tests(self, make):
        bond = make("6.1", "2015.2", "2015.2")
        with mock.patch.object(Aggregator, "version_gte", side_effect=AssertionError("asked")):
            assert bond.can_have_qos_charting_data == bond.qos_profile

    def test_a_bond_without_nodes_is_passed_over(self):
        assert Bond().can_have_qos_charting_data is False


@pytest.mark.parametrize("objects, expected", [
    ([], False),
    ([("route", "198.51.100.0/24", False)], False),
    ([("route", "198.51.100.0/24", False), ("cpe_nat_ip", "192.0.2.10", True)], True),
    ([("connected_ip", "2001:db8::1/64", True)], True),
    ([("route", "2001:db8:ff::/48", True)], True),
])
def test_has_routing_objects_asks_all_three_sets(objects, expected, django_assert_num_queries):
    bond = factories.bond()
    for kind, value, enabled in objects:
        getattr(factories, kind)(bond, value, enabled=enabled)
    with django_assert_num_queries(3):
        assert bond.has_routing_objects is expected


# ------------------------------------------------------------ tunnel security

PRIORITY = {
    "AES128": "NONE:+VERS-DTLS-ALL:+ECDHE-ECDSA:+ECDHE-RSA:+DHE-RSA:+AES-128-GCM:+MAC-ALL:+SIGN-ALL:"
              "+COMP-NULL:+CURVE-ALL",
    "AES256": "NONE:+VERS-DTLS-ALL:+ECDHE-ECDSA:+ECDHE-RSA:+DHE-RSA:+AES-256-CBC:+MAC-ALL:+SIGN-ALL:"
              "+COMP-NULL:+CURVE-ALL",
    "SALSA20": "NONE:+VERS-DTLS-ALL:+ECDHE-ECDSA:+ECDHE-RSA:+DHE-RSA:+SALSA20-256:+MAC-ALL:+SIGN-ALL:"
               "+COMP-NULL:+CURVE-ALL",
}
AGGREGATOR_PRIORITY = ("NONE:+VERS-DTLS-ALL:+KX-ALL:+AES-128-GCM:+AES-256-CBC:+SALSA20-256:+MAC-ALL:"
                       "+SIGN-ALL:+COMP-NULL:+CURVE-ALL")


@pytest.mark.parametrize("security, cipher, verification, authenticate, encrypted", [
    (None, None, None, True, False),  # the field defaults: hmac, AES128, no verification
    ("none", "AES256", False, False, False),
    ("encryption", "SALSA20", True, False, True),
    ("hmac", "AES256", True, True, False),
    ("HMAC", "AES128", False, False, False),  # the label, not the code
    ("Encryption", "AES128", False, False, False),
])
def test_tunnel_security_values(security, cipher, verification, authenticate, encrypted):
    fields = {k: v for k, v in [("tunnel_security", security), ("encryption_cipher", cipher),
                                ("source_address_verification", verification)] if v is not None}
    bond = Bond(**fields)
    assert bond.tunnel_authenticate is authenticate
    assert bond.encryption_enabled is encrypted
    assert bond.filter_unrecognized_traffic is bond.source_address_verification is bool(verification)
    assert bond.encryption_priority_string == PRIORITY[cipher or "AES128"]
    assert bond.encryption_aggregator_priority_string == AGGREGATOR_PRIORITY


def test_priority_strings_follow_the_module_tables():
    bond = Bond(encryption_cipher="AES256")
    with mock.patch.dict(bondmod.PRIORITY_MAPPINGS, {"AES256": "patched"}), \
         mock.patch.object(bondmod, "AGGREGATOR_PRIORITY_STRING", "agg patched"):
        assert (bond.encryption_priority_string, bond.encryption_aggregator_priority_string) == (
            "patched", "agg patched")


@pytest.mark.parametrize("cipher", ["", "aes128", "AES-128"])
def test_an_unknown_cipher_has_no_priority_string(cipher):
    bond = Bond(encryption_cipher=cipher)
    with pytest.raises(KeyError):
        bond.encryption_priority_string
    assert (bond.tunnel_authenticate, bond.encryption_enabled, bond.filter_unrecognized_traffic) == (
        True, False, False)
    assert bond.encryption_aggregator_priority_string == AGGREGATOR_PRIORITY


def test_security_values_are_read_without_the_database(django_assert_num_queries):
    bond = fresh(factories.bond(tunnel_security="encryption"))
    with django_assert_num_queries(0):
        assert (bond.tunnel_authenticate, bond.encryption_enabled) == (False, True)
        bond.encryption_priority_string, bond.filter_unrecognized_traffic
