"""Deleting a bond: its dependents one by one with the acting user, in a
fixed order, then its configuration updates, status row, bonder and row;
the signal, the primary aggregator's and the space's comparison with their
snapshots, and the log line. A failure part-way deletes nothing."""
import contextlib
import logging
from unittest import mock

import pytest
from django.contrib.auth.models import User

import factories
from ovconfig.configupdatemixin import ConfigSaveMixin
from ovconfig.models import ConfigUpdate
from ovcore.models import bond as bond_module
from ovcore.models.bond import Bond, BondStatus
from ovcore.models.bondservice import DNSCacheService
from ovcore.models.connectedip import (ConnectedIP, DHCPv6NonTemporaryAddressService, DHCPv6PrefixDelegationService,
                                       DnsmasqService, RouterAdvertisementService)
from ovcore.models.cpenatip import CpeNatIP
from ovcore.models.leg import Leg
from ovcore.models.route import Route
from ovcore.models.space import Space
from ovcore.signals import bond_deleted
from ovnode.models.aggregator import Aggregator
from ovnode.models.bonder import Bonder

pytestmark = pytest.mark.django_db

NO_USER = "-"
RECORDED = [DNSCacheService, Route, CpeNatIP, DHCPv6NonTemporaryAddressService, DHCPv6PrefixDelegationService,
            RouterAdvertisementService, DnsmasqService, ConnectedIP, Leg, ConfigUpdate, BondStatus, Bonder]


@pytest.fixture
def user():
    return User.objects.create(username="operator")


@pytest.fixture
def bond():
    """A bond with one of every dependent; the first connected IP runs a
    dnsmasq service, the second does not."""
    bond = factories.bond(space=factories.space())
    DNSCacheService.objects.create(bond=bond)
    factories.route(bond)
    factories.cpe_nat_ip(bond, "198.51.100.7")
    for i, dnsmasq in enumerate((True, False)):
        cip = factories.connected_ip(bond, ip="2001:db8:%d::1/64" % i)
        DHCPv6NonTemporaryAddressService.objects.create(connectedip=cip, pool="2001:db8:%d:0:1::/80" % i)
        DHCPv6PrefixDelegationService.objects.create(connectedip=cip, prefix="2001:db8:%d:1::/64" % i)
        RouterAdvertisementService.objects.create(connectedip=cip, prefix="2001:db8:%d::/64" % i)
        if dnsmasq:
            DnsmasqService.objects.create(connectedip=cip)
    factories.interface_leg(bond)
    factories.mobilebroadband_leg(bond)
    ConfigUpdate.objects.create(bond=bond, kind="bond")
    return Bond.objects.get(pk=bond.pk)


@pytest.fixture
def calls():
    """Every explicit delete, in order, as (model, user), and the snapshot
    and comparison calls of the aggregator and the space with the object
    they ran on."""
    log = []

    def recording(cls):
        original = cls.delete

        def delete(self, *args, **kwargs):
            log.append((type(self).__name__, kwargs.get("user", NO_USER)))
            return original(self, *args, **kwargs)

        return mock.patch.object(cls, "delete", delete)

    def hook(cls, name, create=False, run=True):
        original = getattr(cls, name, None) if run else None

        def call(self, *args):
            log.append(("%s.%s" % (cls.__name__, name), self) + args)
            if original is not None:
                return original(self, *args)

        return mock.patch.object(cls, name, call, create=create)

    def signalled(sender, instance, user, **kwargs):
        for pk in instance_id:
            assert not Bond.objects.filter(pk=pk).exists()
        log.append(("bond_deleted", sender, instance, user))

    instance_id = []
    with contextlib.ExitStack() as stack:
        for cls in RECORDED:
            stack.enter_context(recording(cls))
        stack.enter_context(hook(Aggregator, "cache_related", create=True))
        stack.enter_context(hook(Aggregator, "handle_related_changes_remove", create=True))
        stack.enter_context(hook(Space, "cache_related"))
        # What the space's reactions send is the aggregators' business.
        stack.enter_context(hook(Space, "handle_related_changes", run=False))
        bond_deleted.connect(signalled)
        stack.callback(bond_deleted.disconnect, signalled)
        yield log, instance_id


def test_deletes_in_order_with_the_user(bond, user, calls, caplog):
    log, instance_id = calls
    instance_id.append(bond.pk)
    other = factories.bond()
    kept = ConfigUpdate.objects.create(bond=other, kind="bond")
    bond_id, aggregator, space = bond.id, bond.aggregator, bond.space
    caplog.set_level(logging.INFO, logger=bond_module.__name__)

    assert bond.delete(user=user) is None

    services = [("DHCPv6NonTemporaryAddressService", user), ("DHCPv6PrefixDelegationService", user),
                ("RouterAdvertisementService", user)]
    assert log == [
        ("DNSCacheService", user), ("Route", user), ("CpeNatIP", user),
        *services, ("DnsmasqService", user), *services,
        ("ConnectedIP", user), ("ConnectedIP", user),
        ("InterfaceLeg", user), ("MobileBroadbandLeg", user),
        ("ConfigUpdate", NO_USER),
        ("Aggregator.cache_related", aggregator), ("Space.cache_related", space),
        ("BondStatus", NO_USER), ("Bonder", user),
        ("bond_deleted", Bond, bond, user),
        ("Aggregator.handle_related_changes_remove", aggregator, user),
        ("Space.handle_related_changes", space, user),
    ]
    assert bond._user == user
    assert not Bond.objects.filter(pk=bond_id).exists()
    for model in RECORDED:
        rows = model.objects.all()
        if model is Bonder:
            rows = rows.filter(pk=bond.bonder_id)
        elif model is ConfigUpdate:
            rows = rows.exclude(pk=kept.pk)
        elif model is BondStatus:
            rows = rows.exclude(pk=other.bond_status_id)
        elif model is Leg or hasattr(model, "bond"):
            rows = rows.filter(bond_id=bond_id)
        assert not rows.exists(), model
    assert ConfigUpdate.objects.filter(pk=kept.pk).exists()
    assert Bond.objects.filter(pk=other.pk).exists()
    assert [r.getMessage() for r in caplog.records if r.name == bond_module.__name__] == ["Deleted bond %s" % bond_id]


def test_arguments_reach_the_base_delete(calls):
    bond = factories.bond()
    seen = []
    original = ConfigSaveMixin.delete

    def base_delete(self, *args, **kwargs):
        seen.append((self, args, dict(kwargs)))
        return original(self, *args, **kwargs)

    with mock.patch.object(ConfigSaveMixin, "delete", base_delete):
        bond.delete("default", keep_parents=False, user="operator")
    # The user is the acting user's, taken out before the framework's delete.
    assert [s for s in seen if s[0] is bond] == [(bond, ("default",), {"keep_parents": False})]


def test_user_defaults_to_the_one_set_on_the_bond(calls):
    log, _ = calls
    bond = factories.bond()
    bond._user = "earlier"
    bond.delete()
    assert ("Bonder", "earlier") in log


@pytest.mark.parametrize("failing", [Leg, Bonder, "signal"])
def test_failure_part_way_deletes_nothing(bond, failing, caplog):
    before = {model: model.objects.count() for model in RECORDED + [Bond]}
    error = RuntimeError("refused")
    caplog.set_level(logging.INFO, logger=bond_module.__name__)
    with contextlib.ExitStack() as stack:
        stack.enter_context(mock.patch.object(Aggregator, "cache_related", create=True))
        stack.enter_context(mock.patch.object(Aggregator, "handle_related_changes_remove", create=True))
        if failing == "signal":
            def receiver(**kwargs):
                raise error

            bond_deleted.connect(receiver)
            stack.callback(bond_deleted.disconnect, receiver)
        else:
            stack.enter_context(mock.patch.object(failing, "delete", side_effect=error))
        with pytest.raises(RuntimeError):
            bond.delete()
    assert {model: model.objects.count() for model in before} == before
    assert not [r for r in caplog.records if r.name == bond_module.__name__]


def test_get_user_failure_deletes_nothing(bond):
    with mock.patch.object(Bond, "get_user", side_effect=RuntimeError("no session")):
        with pytest.raises(RuntimeError):
            bond.delete()
    assert Bond.objects.filter(pk=bond.pk).exists()
    assert ConnectedIP.objects.filter(bond_id=bond.pk).count() == 2
