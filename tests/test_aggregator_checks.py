"""Kernel-version and space-address checks of an aggregator."""
import pytest

import factories
from ovnode.models import aggregator as module

pytestmark = pytest.mark.django_db

DEBIAN = "Debian GNU/Linux 12 (bookworm)"


@pytest.fixture
def agg():
    return factories.aggregator()


@pytest.mark.parametrize(
    "version, minimum",
    [
        ("6.6", "5.5"),
        ("6.6.3", "5.5"),
        ("7.0", "5.5"),
        ("6.10", "5.5"),
        ("6.5", "5.4"),
        ("6.5.9", "5.4"),
        ("", "5.4"),
        # year-numbered releases predate the restarted series
        ("2015.4", "5.4"),
        ("2014.10", "5.4"),
    ],
)
def test_minimum_kernel_version(agg, version, minimum):
    agg = factories.with_status(agg, version=version)
    assert agg.minimum_kernel_version == minimum


@pytest.mark.parametrize(
    "version, kernel, distro, mismatch",
    [
        # Debian, dynamic routing, 6.6 and later: 5.5 or newer needed
        ("6.6", "5.4.0-42-generic", DEBIAN, True),
        ("6.6", "Linux 5.4.0 #1 SMP", DEBIAN, True),
        ("6.6", "5.5.0", DEBIAN, False),
        ("6.6", "5.10.0-21-amd64", DEBIAN, False),
        ("6.5", "5.4.0-42-generic", DEBIAN, False),
        ("6.5", "5.3.18", DEBIAN, True),
        # only a Debian distribution counts, case-sensitive
        ("6.6", "5.4.0", "Ubuntu 20.04", False),
        ("6.6", "5.4.0", "debian 12", False),
        ("6.6", "5.4.0", "", False),
        # unknown software, kernel or too old for dynamic routing
        ("", "5.4.0", DEBIAN, False),
        ("6.6", "", DEBIAN, False),
        ("6.2", "4.19.0", DEBIAN, False),
        ("2015.4", "3.16.0", DEBIAN, False),
    ],
)
def test_bonding_kernel_version_mismatch(agg, version, kernel, distro, mismatch):
    agg = factories.with_status(agg, version=version, kernel=kernel, distro=distro)
    assert agg.bonding_kernel_version_mismatch is mismatch


@pytest.mark.parametrize("field", ["version", "distro"])
def test_null_status_texts_answer_no_mismatch(agg, field):
    # The monitor may not have reported these; the check must not fail.
    agg = factories.with_status(agg, version="6.6", kernel="5.3.0", distro=DEBIAN)
    assert agg.bonding_kernel_version_mismatch is True
    setattr(agg.status_subclass, field, None)
    assert agg.bonding_kernel_version_mismatch is False
    assert agg.minimum_kernel_version in ("5.4", "5.5")


def test_aggregator_without_status_row_answers_unknown(agg):
    # a raw save (fixtures, replication) stores no status row
    agg.node_status_id = None
    assert agg.minimum_kernel_version == "5.4"
    assert agg.bonding_kernel_version_mismatch is False


def test_dynamic_routing_minimum_is_read_at_each_call(agg, monkeypatch):
    agg = factories.with_status(agg, version="6.6", kernel="5.4.0", distro=DEBIAN)
    monkeypatch.setattr(module, "MINIMUM_DYNAMIC_ROUTING_VERSION", "6.7")
    assert agg.bonding_kernel_version_mismatch is False


@pytest.mark.parametrize(
    "pools, address, missing4, missing6",
    [
        ({}, {}, False, False),
        ({"ipv4_pool": "10.9.0.0/24"}, {}, True, False),
        ({"ipv4_pool": "10.9.0.0/24"}, {"space_ipv4_address": "10.9.0.5/24"}, False, False),
        ({"ipv6_pool": "fd00:9::/64"}, {}, False, True),
        ({"ipv6_pool": "fd00:9::/64"}, {"space_ipv6_address": "fd00:9::5/64"}, False, False),
        ({"ipv4_pool": "10.9.0.0/24", "ipv6_pool": "fd00:9::/64"}, {"space_ipv4_address": "10.9.0.5/24"},
         False, True),
    ],
)
def test_missing_space_addresses(agg, pools, address, missing4, missing6):
    space = factories.space()
    factories.private_wan(space)
    factories.space_vlan_interface(agg, space, **pools, **address)
    assert (agg.is_missing_space_ipv4_address, agg.is_missing_space_ipv6_address) == (missing4, missing6)


def test_space_vlan_interfaces_of_other_aggregators_do_not_count(agg):
    space = factories.space()
    factories.private_wan(space)
    factories.space_vlan_interface(factories.aggregator(), space, ipv4_pool="10.9.0.0/24", ipv6_pool="fd00:9::/64")
    assert (agg.is_missing_space_ipv4_address, agg.is_missing_space_ipv6_address) == (False, False)


def test_checks_are_read_only(agg):
    for name in ("minimum_kernel_version", "bonding_kernel_version_mismatch",
                 "is_missing_space_ipv4_address", "is_missing_space_ipv6_address"):
        with pytest.raises(AttributeError):
            setattr(agg, name, True)
