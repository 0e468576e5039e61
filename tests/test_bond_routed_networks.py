"""The bond's legacy routing-object query sets and its publicly routed
networks: what each walk yields, in which order, and that it reads the
related sets only as the caller iterates."""
import ipaddress
from unittest import mock

import pytest

import factories
from ovcore.models.bond import Bond
from ovcore.models.connectedip import (
    DHCPv6NonTemporaryAddressService,
    DHCPv6PrefixDelegationService,
    RouterAdvertisementService,
)
from ovcore.models.leg import DHCPLeg, StaticLeg
from ovcore.models.route import Route

pytestmark = pytest.mark.django_db


def texts(walk):
    return [str(n) for n in walk]


@pytest.fixture
def bond():
    """A bond of a space whose private WAN is on, so objects that join it
    are not routed at the aggregator."""
    space = factories.space()
    factories.model("ovcore.MeshPlan").objects.filter(pk=space.private_wan_id).update(enabled=True)
    return factories.bond(space=space)


def fresh(bond):
    return Bond.objects.get(pk=bond.pk)


def test_a_bond_without_routing_objects_routes_nothing(bond):
    assert list(bond.get_public_routed_ipv4_networks()) == []
    assert list(bond.get_public_routed_ipv6_networks()) == []


def test_ipv4_walk_connected_ips_then_routes_then_cpe_nat_ips(bond):
    factories.cpe_nat_ip(bond, "192.0.2.10", include_private_wan=True)  # no routing test for NAT IPs
    factories.cpe_nat_ip(bond, "192.0.2.11", enabled=False)
    factories.route(bond, "198.51.100.0/24")
    factories.route(bond, "203.0.113.0/25", include_private_wan=True)
    factories.route(bond, "2001:db8:f::/48")
    factories.route(bond, "10.9.0.0/16", enabled=False)
    factories.connected_ip(bond, "10.1.0.1/24")
    factories.connected_ip(bond, "10.2.0.1/24", enabled=False)
    factories.connected_ip(bond, "10.3.0.1/24", include_private_wan=True)
    factories.connected_ip(bond, "2001:db8:1::1/64")
    factories.connected_ip(bond, "198.51.100.7/24")  # also reached through the route: produced twice

    networks = list(fresh(bond).get_public_routed_ipv4_networks())

    assert [str(n) for n in networks] == [
        "10.1.0.0/24", "198.51.100.0/24", "198.51.100.0/24", "192.0.2.10/32"]
    assert all(isinstance(n, ipaddress.IPv4Network) for n in networks)


def test_ipv6_walk_services_before_their_connected_ip_and_routes_last(bond):
    factories.route(bond, "2001:db8:ff::/48")
    factories.route(bond, "2001:db8:fe::/48", include_private_wan=True)
    factories.route(bond, "198.51.100.0/24")
    first = factories.connected_ip(bond, "2001:db8:1::1/64")
    RouterAdvertisementService.objects.create(connectedip=first, prefix="2001:db8:1:a::/64")
    DHCPv6PrefixDelegationService.objects.create(connectedip=first, prefix="2001:db8:1:b0::/60")
    DHCPv6NonTemporaryAddressService.objects.create(connectedip=first, pool="2001:db8:1:c::/64")
    DHCPv6NonTemporaryAddressService.objects.create(connectedip=first, pool="2001:db8:1:d::/64", enabled=False)
    DHCPv6PrefixDelegationService.objects.create(connectedip=first, prefix="2001:db8:1:e0::/60",
                                                 include_private_wan=True)
    # Its own network joins the private WAN; its services are judged alone.
    second = factories.connected_ip(bond, "2001:db8:2::1/64", include_private_wan=True)
    DHCPv6NonTemporaryAddressService.objects.create(connectedip=second, pool="2001:db8:2:c::/64")
    # A disabled connected IP gives nothing, not even its enabled services.
    off = factories.connected_ip(bond, "2001:db8:3::1/64", enabled=False)
    RouterAdvertisementService.objects.create(connectedip=off, prefix="2001:db8:3:a::/64")
    factories.connected_ip(bond, "10.1.0.1/24")

    assert texts(fresh(bond).get_public_routed_ipv6_networks()) == [
        "2001:db8:1:c::/64", "2001:db8:1:b0::/60", "2001:db8:1:a::/64", "2001:db8:1::/64",
        "2001:db8:2:c::/64",
        "2001:db8:ff::/48",
    ]


def test_an_ipv6_cpe_nat_ip_is_left_out_of_the_ipv4_list(bond):
    # The field's validator is not run by a plain save, so such rows exist.
    factories.cpe_nat_ip(bond, "2001:db8::10")
    factories.cpe_nat_ip(bond, "192.0.2.10")

    assert texts(fresh(bond).get_public_routed_ipv4_networks()) == ["192.0.2.10/32"]
    assert texts(fresh(bond).get_public_routed_ipv6_networks()) == []


def test_each_call_walks_the_rows_as_they_are_then(bond):
    b = fresh(bond)
    walk = b.get_public_routed_ipv4_networks()
    factories.route(bond, "198.51.100.0/24")
    assert texts(walk) == ["198.51.100.0/24"]
    assert texts(walk) == []  # an iterator: used up once walked
    factories.route(bond, "203.0.113.0/24")
    assert texts(b.get_public_routed_ipv4_networks()) == ["198.51.100.0/24", "203.0.113.0/24"]


class TestLaziness:
    """Queries: each related set when the walk reaches it, plus the bond's
    space and its private WAN row once for the routing decisions."""

    @pytest.fixture
    def routed(self, bond):
        factories.connected_ip(bond, "10.1.0.1/24")
        factories.connected_ip(bond, "10.2.0.1/24")
        factories.route(bond, "198.51.100.0/24")
        factories.cpe_nat_ip(bond, "192.0.2.10")
        return fresh(bond)

    def test_ipv4_stages_run_as_the_caller_iterates(self, routed, django_assert_num_queries):
        with django_assert_num_queries(0):
            walk = routed.get_public_routed_ipv4_networks()
        with django_assert_num_queries(3):  # connected IPs, space, private WAN
            assert str(next(walk)) == "10.1.0.0/24"
        with django_assert_num_queries(0):
            assert str(next(walk)) == "10.2.0.0/24"
        with django_assert_num_queries(1):
            assert str(next(walk)) == "198.51.100.0/24"
        with django_assert_num_queries(1):
            assert str(next(walk)) == "192.0.2.10/32"
        with django_assert_num_queries(0):
            assert next(walk, None) is None

    def test_ipv6_reads_the_services_of_each_connected_ip_when_it_is_reached(
            self, bond, django_assert_num_queries):
        for n in (1, 2):
            ip = factories.connected_ip(bond, "2001:db8:%d::1/64" % n)
            DHCPv6NonTemporaryAddressService.objects.create(connectedip=ip, pool="2001:db8:%d:c::/64" % n)
        factories.route(bond, "2001:db8:ff::/48")
        walk = fresh(bond).get_public_routed_ipv6_networks()
        with django_assert_num_queries(2):  # connected IPs, first pool set
            assert str(next(walk)) == "2001:db8:1:c::/64"
        with django_assert_num_queries(4):  # two more service sets; space and private WAN to route the IP
            assert str(next(walk)) == "2001:db8:1::/64"
        with django_assert_num_queries(1):
            assert str(next(walk)) == "2001:db8:2:c::/64"
        with django_assert_num_queries(3):
            assert texts(walk) == ["2001:db8:2::/64", "2001:db8:ff::/48"]

    def test_a_prefetched_bond_walks_without_queries(self, routed, django_assert_num_queries):
        ip6 = factories.connected_ip(routed, "2001:db8:1::1/64")
        RouterAdvertisementService.objects.create(connectedip=ip6, prefix="2001:db8:1:a::/64")
        b = Bond.privatewan_prefetch.get(pk=routed.pk)
        with django_assert_num_queries(0):
            assert texts(b.get_public_routed_ipv4_networks()) == [
                "10.1.0.0/24", "10.2.0.0/24", "198.51.100.0/24", "192.0.2.10/32"]
            assert texts(b.get_public_routed_ipv6_networks()) == ["2001:db8:1:a::/64", "2001:db8:1::/64"]

    def test_an_error_ends_the_walk_where_it_happened(self, routed):
        walk = routed.get_public_routed_ipv4_networks()
        produced = [next(walk), next(walk)]
        with mock.patch.object(Route, "get_routing_method", side_effect=RuntimeError("lookup failed")):
            with pytest.raises(RuntimeError, match="lookup failed"):
                next(walk)
        assert [str(n) for n in produced] == ["10.1.0.0/24", "10.2.0.0/24"]
        assert next(walk, None) is None


def test_legacy_query_sets_include_disabled_rows_of_the_ipv4_family(bond, django_assert_num_queries):
    v4_route = factories.route(bond, "198.51.100.0/24", enabled=False)
    factories.route(bond, "2001:db8:ff::/48")
    v4_ip = factories.connected_ip(bond, "10.1.0.1/24", enabled=False)
    factories.connected_ip(bond, "2001:db8:1::1/64")
    dhcp = DHCPLeg.objects.create(bond=bond)
    static = StaticLeg.objects.create(bond=bond, ip="192.0.2.50/24")
    other = factories.bond()
    DHCPLeg.objects.create(bond=other)
    factories.route(other, "203.0.113.0/24")

    b = fresh(bond)
    with django_assert_num_queries(0):
        routes, ips, legs = b.legacy_routes, b.legacy_connectedips, b.legacy_legs
    assert list(routes) == [v4_route]
    assert list(ips) == [v4_ip]
    assert sorted((leg.leg_type, leg.leg_id) for leg in legs) == [("dhcp", dhcp.pk), ("static", static.pk)]
