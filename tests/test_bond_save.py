"""Saving a bond: the current aggregator rule, the snapshots of the
aggregators and spaces concerned, the signals and handlers of each kind of
change, and the tunnel subnet's release after the commit."""
import ipaddress
import logging
from unittest import mock

import pytest
from django.conf import settings
from django.db import transaction
from django.db.models.signals import post_save, pre_save
from django.test import override_settings
from django.utils import timezone

import factories
from orvane.caching import cache_exists, get_cache, update_cache
from orvane.locking import unlock
from ovcore import signals
from ovcore.models.bond import Bond, BondStatus
from ovcore.models.space import Space
from ovnode.models.bonder import Bonder
from ovnode.tasks import recorded_calls

pytestmark = pytest.mark.django_db

KEY = "tunnel_subnet"
AGGREGATOR_MEMBERS = ["cache_related", "handle_related_changes_create", "handle_related_changes_remove",
                      "bond_created_handler", "bond_deleted_handler"]
SPACE_MEMBERS = ["cache_related", "handle_related_changes_create", "handle_related_changes"]
SIGNALS = ["bond_created", "bond_moved", "bond_changed_qos_profile", "bond_removed_qos_profile",
           "bond_changed_classification_profile", "bond_removed_classification_profile", "bond_updated"]


class Log(list):
    """Every call the save makes on its neighbours, in order: (kind, name,
    object, args, kwargs)."""

    def of(self, kind):
        return [(name, obj, args, kw) for k, name, obj, args, kw in self if k == kind]

    def signals(self):
        return [name for name, _, _, _ in self.of("signal")]

    def handlers(self):
        """Bond handlers of aggregators and routers, as (name, pk)."""
        return [(name, obj.pk) for k, name, obj, _, _ in self
                if k in ("agg", "pwr") and name.startswith("bond_")]


@pytest.fixture
def log():
    """Recorders in place of the aggregators' and spaces' snapshot protocol,
    the bond handlers of aggregators and routers and the bonder's computed
    update; the bond signals are recorded as they are sent."""
    from ovnode.models.privatewanrouter import PrivateWANRouter

    Aggregator = factories.model("ovnode.Aggregator")
    calls = Log()

    def recorder(kind, name):
        def record(self, *args, **kwargs):
            calls.append((kind, name, self, args, kwargs))

        return record

    patches = [mock.patch.object(Aggregator, n, recorder("agg", n), create=True) for n in AGGREGATOR_MEMBERS]
    patches += [mock.patch.object(Space, n, recorder("space", n)) for n in SPACE_MEMBERS]
    patches += [mock.patch.object(PrivateWANRouter, n, recorder("pwr", n))
                for n in ("bond_created_handler", "bond_deleted_handler")]
    patches.append(mock.patch.object(Bonder, "computed_config_update_handler", recorder("bonder", "computed")))
    receivers = []
    for name in SIGNALS:
        def receive(sender, name=name, **kwargs):
            calls.append(("signal", name, sender, (), kwargs))

        getattr(signals, name).connect(receive, weak=False)
        receivers.append((getattr(signals, name), receive))
    for p in patches:
        p.start()
    try:
        yield calls
    finally:
        for p in patches:
            p.stop()
        for signal, receive in receivers:
            signal.disconnect(receive)


@pytest.fixture
def group():
    """Aggregators A (primary), S1 and S2 in one routing group."""
    rg = factories.routing_group()
    return {name: factories.aggregator(name=name, routing_group_=rg) for name in ("A", "S1", "S2", "B")}


def fresh(bond):
    return Bond.objects.get(pk=bond.pk)


def new_bond(aggs, **fields):
    return Bond(aggregator=aggs["A"], bonder=factories.bonder(), tunnel_subnet=fields.pop("tunnel_subnet", "100.64.9.0"),
                **fields)


# ---------------------------------------------------------------- new bonds


def test_new_bond_starts_on_its_primary_and_announces_itself_once(log, group, caplog):
    user = object()
    b = new_bond(group, secondary_aggregator=group["S1"], current_aggregator=group["S1"],
                 qos_profile=factories.qos_profile(), classification_profile=factories.classification_profile())
    b._user = user
    stored_baselines = []
    signals.bond_created.connect(
        lambda sender, instance, **kw: stored_baselines.append(
            (instance.get_stored_configuration() is not None,
             instance.bonder.get_stored_configuration() is not None)), weak=False, dispatch_uid="baselines")
    try:
        with caplog.at_level(logging.DEBUG, logger="ovcore.models.bond"):
            assert b.save() is None
    finally:
        signals.bond_created.disconnect(dispatch_uid="baselines")
    assert fresh(b).current_aggregator_id == group["A"].pk
    assert log.signals() == ["bond_created"]
    _, sender, _, kw = log.of("signal")[0]
    assert sender is Bond and kw["instance"] is b and kw["user"] is user
    assert stored_baselines == [(True, True)]
    assert log.handlers() == [] and log.of("bonder") == []
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "ovcore.models.bond"] == [
        ("INFO", "Added bond %d" % b.id)]
    assert b._notify_aggregators is False


def test_snapshot_calls_in_order_with_the_acting_user(log, group):
    b = new_bond(group, secondary_aggregator=group["S1"])
    b._user = user = object()
    b.save()
    calls = [(k, name, obj.pk, args, kw) for k, name, obj, args, kw in log if k in ("agg", "space")]
    root, a, s1 = b.space_id, group["A"].pk, group["S1"].pk
    assert calls == [
        ("space", "cache_related", root, (), {}),
        ("agg", "cache_related", a, (), {}),
        ("agg", "cache_related", s1, (), {}),
        ("agg", "handle_related_changes_create", a, (user,), {}),
        ("agg", "handle_related_changes_create", s1, (user,), {}),
        ("space", "handle_related_changes_create", root, (user,), {}),
        ("agg", "handle_related_changes_remove", a, (user,), {}),
        ("agg", "handle_related_changes_remove", s1, (user,), {}),
        ("space", "handle_related_changes", root, (user,), {"skip_create": True}),
    ]


def test_a_bond_without_acting_user_acts_for_nobody(log, group):
    b = new_bond(group)
    b.__dict__.pop("_user", None)
    b.save()
    assert log.of("signal")[0][3]["user"] is None


def test_new_bond_without_bonder_gets_a_validated_default_one(log, group):
    b = Bond(aggregator=group["A"], tunnel_subnet="100.64.9.0")
    before = Bonder.objects.count()
    cleaned = []
    real_clean = Bonder.clean

    def clean(self):
        cleaned.append(self)
        return real_clean(self)

    with mock.patch.object(Bonder, "clean", clean):
        b.save()
    assert Bonder.objects.count() == before + 1
    assert [x.pk for x in cleaned] == [b.bonder_id]
    assert b.bonder.name == Bonder._meta.get_field("name").default


def test_an_invalid_new_bonder_stops_the_save_before_the_bond_is_written(log, group):
    from django.core.exceptions import ValidationError

    b = Bond(aggregator=group["A"], tunnel_subnet="100.64.9.0")
    with mock.patch.object(Bonder, "clean", side_effect=ValidationError("bad bonder")), \
            pytest.raises(ValidationError, match="bad bonder"):
        b.save()
    assert not Bond.objects.exists() and log.signals() == []


def test_a_bond_that_has_a_bonder_gets_none(log, group):
    bonder = factories.bonder()
    before = Bonder.objects.count()
    Bond(aggregator=group["A"], bonder=bonder, tunnel_subnet="100.64.9.0").save()
    assert Bonder.objects.count() == before


def test_bond_with_id_but_no_row_fails_with_does_not_exist(log, group):
    b = new_bond(group)
    b.id = 999999
    with pytest.raises(Bond.DoesNotExist):
        b.save()
    assert not Bond.objects.filter(pk=999999).exists()


# ------------------------------------------------------------ existing bonds


def test_unchanged_bond_sends_only_bond_updated(log, group, caplog):
    b = new_bond(group)
    b.save()
    b = fresh(b)
    b._user = user = object()
    b.debug = True
    del log[:]
    with caplog.at_level(logging.DEBUG, logger="ovcore.models.bond"):
        b.save()
    assert log.signals() == ["bond_updated"]
    kw = log.of("signal")[0][3]
    assert kw["diff_v1"] == {"debug": True} and kw["diff_v2"] == {"debug": True} and kw["user"] is user
    assert [(name, obj.pk, args) for name, obj, args, _ in log.of("bonder")] == [("computed", b.bonder_id, ())]
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "ovcore.models.bond"] == [
        ("DEBUG", "Changed bond %d" % b.id)]
    # The baseline was stored again: a second save finds nothing changed.
    del log[:]
    b.save()
    assert log.of("signal")[0][3]["diff_v1"] == {}


FAILED_OVER = dict(secondary="S1", current="S1")
ON_PRIMARY = dict(secondary="S1", current="A")


@pytest.mark.parametrize("stored, change, current, handlers", [
    # A failed-over bond follows a new secondary ...
    (FAILED_OVER, {"secondary_aggregator": "S2"}, "S2",
     [("bond_created_handler", "S2"), ("bond_deleted_handler", "S1")]),
    # ... returns to its primary when the secondary goes ...
    (FAILED_OVER, {"secondary_aggregator": None}, "A",
     [("bond_created_handler", "A"), ("bond_deleted_handler", "S1")]),
    # ... and moves to a new primary.
    (FAILED_OVER, {"aggregator": "B"}, "B", [("bond_created_handler", "B"), ("bond_deleted_handler", "S1")]),
    # A bond on its primary stays there when only the secondary changes.
    (ON_PRIMARY, {"secondary_aggregator": "S2"}, "A", [("bond_deleted_handler", "S2")]),
    (ON_PRIMARY, {"secondary_aggregator": None}, "A", []),
    (ON_PRIMARY, {"aggregator": "B"}, "B", [("bond_created_handler", "B"), ("bond_deleted_handler", "A")]),
])
def test_moves(log, group, stored, change, current, handlers):
    stored_bond = factories.bond(aggregator_=group["A"], secondary_aggregator=group[stored["secondary"]],
                                 current_aggregator=group[stored["current"]])
    b = fresh(stored_bond)
    for field, name in change.items():
        setattr(b, field, group[name] if name else None)
    b.save()
    assert fresh(b).current_aggregator_id == group[current].pk
    assert log.signals() == ["bond_moved", "bond_updated"]
    assert log.handlers() == [(name, group[agg].pk) for name, agg in handlers]


def test_each_handled_aggregator_takes_a_new_snapshot_after_its_handler(log, group):
    stored_bond = factories.bond(aggregator_=group["A"], secondary_aggregator=group["S1"],
                                 current_aggregator=group["S1"])
    b = fresh(stored_bond)
    b.secondary_aggregator = group["S2"]
    b.save()
    after_write = [(name, obj) for k, name, obj, _, _ in log if k == "agg"][3:]
    names = [(name, obj.name) for name, obj in after_write]
    assert names[names.index(("bond_created_handler", "S2")) + 1] == ("cache_related", "S2")
    assert names[names.index(("bond_deleted_handler", "S1")) + 1] == ("cache_related", "S1")
    # The closing comparison of the current aggregator runs on the object
    # that took the new snapshot.
    snapped = next(obj for name, obj in after_write if name == "cache_related" and obj.name == "S2")
    assert any(name == "handle_related_changes_remove" and obj is snapped for name, obj in after_write)


def test_a_bond_on_its_secondary_snapshots_that_aggregator_twice(log, group):
    stored_bond = factories.bond(aggregator_=group["A"], secondary_aggregator=group["S1"],
                                 current_aggregator=group["S1"])
    b = fresh(stored_bond)
    b.save()
    counts = {}
    for k, name, obj, _, _ in log:
        if k == "agg" and obj.pk == group["S1"].pk:
            counts[name] = counts.get(name, 0) + 1
    assert counts == {"cache_related": 2, "handle_related_changes_create": 2, "handle_related_changes_remove": 2}


def test_a_failed_over_bond_saved_without_clean_keeps_its_snapshot_roles(log, group):
    stored_bond = factories.bond(aggregator_=group["A"], secondary_aggregator=group["S1"],
                                 current_aggregator=group["S1"])
    b = fresh(stored_bond)
    b.aggregator = group["B"]
    b.save()
    by_agg = {}
    for k, name, obj, _, _ in log:
        if k == "agg":
            by_agg.setdefault(obj.name, []).append(name)
    assert by_agg["B"] == ["bond_created_handler", "cache_related"]
    assert by_agg["A"] == ["cache_related", "handle_related_changes_remove"]
    assert by_agg["S1"].count("cache_related") >= 2 and "handle_related_changes_create" in by_agg["S1"]


def test_a_move_between_routing_groups_reaches_the_unarchived_routers(log, group):
    from ovnode.models.privatewanrouter import PrivateWANRouter

    other = factories.aggregator(name="C")
    old_group, new_group = group["A"].routing_group, other.routing_group
    routers = {name: PrivateWANRouter.objects.create(name=name, routing_group=rg, archived=archived)
               for name, rg, archived in [("old1", old_group, False), ("old2", old_group, True),
                                          ("new1", new_group, False), ("new2", new_group, True)]}
    b = fresh(factories.bond(aggregator_=group["A"]))
    b.aggregator = other
    b.save()
    assert [(name, obj.name) for k, name, obj, _, _ in log if k == "pwr"] == [
        ("bond_deleted_handler", "old1"), ("bond_created_handler", "new1")]
    assert routers["old2"].pk and routers["new2"].pk


def test_a_move_within_one_routing_group_reaches_no_router(log, group):
    from ovnode.models.privatewanrouter import PrivateWANRouter

    PrivateWANRouter.objects.create(name="r", routing_group=group["A"].routing_group)
    b = fresh(factories.bond(aggregator_=group["A"]))
    b.aggregator = group["B"]
    b.save()
    assert log.of("pwr") == []


@pytest.mark.parametrize("field, before, after, sent", [
    ("qos_profile", "A", "B", [("bond_changed_qos_profile", "B"), ("bond_removed_qos_profile", "A")]),
    ("qos_profile", None, "A", [("bond_changed_qos_profile", "A")]),
    ("qos_profile", "A", None, [("bond_removed_qos_profile", "A")]),
    ("classification_profile", "A", "B", [("bond_changed_classification_profile", "B")]),
    ("classification_profile", None, "A", [("bond_changed_classification_profile", "A")]),
    ("classification_profile", "A", None, [("bond_removed_classification_profile", "A")]),
])
def test_profile_signals(log, group, field, before, after, sent):
    make = factories.qos_profile if field == "qos_profile" else factories.classification_profile
    profiles = {"A": make(), "B": make()}
    b = fresh(factories.bond(aggregator_=group["A"], **{field: profiles[before] if before else None}))
    setattr(b, field, profiles[after] if after else None)
    b.save()
    got = [(name, kw[field]) for name, _, _, kw in log.of("signal") if field in kw]
    assert got == [(name, profiles[p]) for name, p in sent]
    assert log.signals()[-1] == "bond_updated" and len(log.signals()) == len(sent) + 1


@pytest.mark.parametrize("before, after, cleared", [(False, True, True), (True, False, False), (True, True, False)])
def test_switching_the_proxy_on_clears_its_start_times_before_the_bond_is_written(log, group, before, after,
                                                                                   cleared):
    started = timezone.now()
    b = factories.bond(aggregator_=group["A"], bridge_enabled=before)
    BondStatus.objects.filter(pk=b.bond_status_id).update(bridge_service_started_agg=started,
                                                          bridge_service_started_bonder=started)
    b = fresh(b)
    b.bridge_enabled = after
    seen = []

    def before_write(sender, instance, **kwargs):
        seen.append(BondStatus.objects.values_list("bridge_service_started_agg",
                                                   "bridge_service_started_bonder").get(pk=instance.bond_status_id))

    pre_save.connect(before_write, sender=Bond, dispatch_uid="proxy")
    try:
        b.save()
    finally:
        pre_save.disconnect(dispatch_uid="proxy")
    assert seen == [(None, None) if cleared else (started, started)]


@pytest.mark.parametrize("given, during", [({}, True), ({"notify_aggregators": False}, False)])
def test_notify_aggregators_holds_through_the_write_and_never_reaches_the_framework(log, group, given, during):
    b = fresh(factories.bond(aggregator_=group["A"]))
    seen = []

    def during_write(sender, instance, **kwargs):
        seen.append((instance._notify_aggregators, kwargs["using"]))

    post_save.connect(during_write, sender=Bond, dispatch_uid="notify")
    try:
        b.save(using="default", **given)
    finally:
        post_save.disconnect(dispatch_uid="notify")
    assert seen == [(during, "default")] and b._notify_aggregators is False


def test_set_current_aggregator_leaves_an_unchanged_pair_alone(group):
    stored = factories.bond(aggregator_=group["A"], secondary_aggregator=group["S1"])
    b = fresh(stored)
    b.current_aggregator = group["B"]
    assert b._set_current_aggregator(fresh(stored)) is None
    assert b.current_aggregator == group["B"]
    assert Bond._set_current_aggregator.__doc__ == "Set current_aggregator field if necessary."


def test_set_current_aggregator_compares_rows_as_their_objects_do_without_loading_them(group,
                                                                                     django_assert_num_queries):
    from ovnode.models.aggregator import Aggregator

    stored = factories.bond(aggregator_=group["A"], secondary_aggregator=group["S1"],
                            current_aggregator=group["S1"])
    old = fresh(stored)
    b = fresh(stored)
    b.secondary_aggregator = Aggregator.objects.get(pk=group["S1"].pk)  # another object, the same row
    with django_assert_num_queries(0):
        b._set_current_aggregator(old)
    assert b.current_aggregator_id == group["S1"].pk
    unsaved = Aggregator(name="not-yet")
    b.secondary_aggregator = unsaved
    b._set_current_aggregator(old)
    assert b.current_aggregator is unsaved


def test_an_error_after_the_write_takes_the_row_back_and_stops_the_rest(log, group):
    b = fresh(factories.bond(aggregator_=group["A"]))
    b.debug = True
    with mock.patch.object(Bond, "get_config_changes_v1", side_effect=RuntimeError("diff failed")), \
            pytest.raises(RuntimeError, match="diff failed"):
        b.save()
    assert fresh(b).debug is False and b.debug is True
    assert log.signals() == [] and log.of("bonder") == []


# ------------------------------------------------- tunnel subnet and commit


@pytest.fixture
def net24():
    with override_settings(TUNNEL_NETWORK=ipaddress.ip_network("10.0.0.0/24")):
        yield


def lock_is_free():
    return unlock(settings.BOND_TUNNEL_SUBNET_ALLOCATION_LOCK) is False


@pytest.mark.django_db(transaction=True)
def test_allocated_pair_stays_listed_until_the_commit(log, group, net24):
    b = Bond(aggregator=group["A"], bonder=factories.bonder())
    with transaction.atomic():
        b.save()
        assert b.tunnel_subnet == "10.0.0.0"
        assert get_cache(KEY) == ["10.0.0.0/31"] and recorded_calls("write_salt_state") == []
    assert get_cache(KEY) == []
    assert recorded_calls("write_salt_state") == [("write_salt_state", [b.bonder_id])]
    assert lock_is_free()


@pytest.mark.django_db(transaction=True)
def test_a_rolled_back_save_leaves_its_pair_to_the_next_allocation(log, group, net24):
    """The rollback ends the entry's holder; the next allocation drops the
    entry before it reads the table and hands the pair out again."""
    class Rollback(Exception):
        pass

    with pytest.raises(Rollback), transaction.atomic():
        Bond(aggregator=group["A"], bonder=factories.bonder()).save()
        raise Rollback()
    assert not Bond.objects.exists() and recorded_calls("write_salt_state") == []
    assert get_cache(KEY) == ["10.0.0.0/31"]
    second = Bond(aggregator=group["A"], bonder=factories.bonder())
    second.save()
    assert second.tunnel_subnet == "10.0.0.0"
    assert get_cache(KEY) == [] and lock_is_free()


@pytest.mark.django_db(transaction=True)
def test_outside_a_transaction_the_pair_is_released_only_once_the_row_is_written(log, group, net24):
    b = Bond(aggregator=group["A"], bonder=factories.bonder())
    listed = []

    def during_write(sender, instance, **kwargs):
        listed.append(list(get_cache(KEY)))

    post_save.connect(during_write, sender=Bond, dispatch_uid="listed")
    try:
        b.save()
    finally:
        post_save.disconnect(dispatch_uid="listed")
    assert listed == [["10.0.0.0/31"]]
    assert get_cache(KEY) == [] and recorded_calls("write_salt_state") == [("write_salt_state", [b.bonder_id])]


@pytest.mark.parametrize("listed, after", [
    (None, None),                                        # no list: nothing registered
    (["10.0.0.8/31"], ["10.0.0.8/31"]),                 # not listed: the list stays
    (["10.0.0.4/31", "10.0.0.4/31"], ["10.0.0.4/31"]),  # listed twice: one goes
])
def test_a_bond_with_a_subnet_allocates_nothing_and_releases_its_entry(log, group, net24,
                                                                     django_capture_on_commit_callbacks,
                                                                     listed, after):
    b = fresh(factories.bond(aggregator_=group["A"], tunnel_subnet="10.0.0.4"))
    if listed is not None:
        update_cache(KEY, listed)
    with mock.patch.object(Bond, "get_next_tunnel_subnet") as allocate, \
            django_capture_on_commit_callbacks(execute=True) as callbacks:
        b.save()
    assert not allocate.called and b.tunnel_subnet == "10.0.0.4"
    assert len(callbacks) == (1 if listed is None else 2)
    assert (get_cache(KEY) if cache_exists(KEY) else None) == after
    assert lock_is_free()


def test_release_errors_other_than_a_missing_entry_propagate_after_the_lock_is_released(group):
    b = factories.bond(aggregator_=group["A"], tunnel_subnet="10.0.0.4")
    update_cache(KEY, ["10.0.0.4/31"])
    from ovcore.models import bond as module

    with mock.patch.object(module, "update_cache", side_effect=RuntimeError("cache down")), \
            pytest.raises(RuntimeError, match="cache down"):
        b.remove_cached_tunnel_subnet()
    assert get_cache(KEY) == ["10.0.0.4/31"] and lock_is_free()


def test_release_unlocks_the_lock_it_took_even_if_the_setting_changes(group):
    b = factories.bond(aggregator_=group["A"], tunnel_subnet="10.0.0.4")
    taken = []
    from ovcore.models import bond as module

    def get_cache_and_rename(key):
        taken.append(settings.BOND_TUNNEL_SUBNET_ALLOCATION_LOCK)
        settings.BOND_TUNNEL_SUBNET_ALLOCATION_LOCK = "another lock"
        return ["10.0.0.4/31"]

    try:
        with mock.patch.object(module, "get_cache", get_cache_and_rename):
            b.remove_cached_tunnel_subnet()
    finally:
        settings.BOND_TUNNEL_SUBNET_ALLOCATION_LOCK = taken[0]
    assert lock_is_free()


def test_exhausted_network_stops_the_save_before_the_write(log, group):
    from django.core.exceptions import ValidationError

    factories.bond(aggregator_=group["A"], tunnel_subnet="10.0.0.0")
    with override_settings(TUNNEL_NETWORK=ipaddress.ip_network("10.0.0.0/31")), \
            pytest.raises(ValidationError, match="Tunnel network exhausted"):
        Bond(aggregator=group["A"], bonder=factories.bonder()).save()
    assert Bond.objects.count() == 1 and log.signals() == []


@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("broken, what", [("remove_cached_tunnel_subnet", "Releasing the tunnel subnet"),
                                          ("write_salt_state", "Writing the salt state")])
@pytest.mark.parametrize("atomic", [True, False], ids=["in-transaction", "autocommit"])
def test_a_failing_commit_hook_leaves_the_committed_save_a_success(log, group, net24, caplog, broken, what,
                                                                    atomic):
    from django.db import OperationalError

    from ovcore.models import bond as module

    b = Bond(aggregator=group["A"], bonder=factories.bonder())
    b.tunnel_hmac_key = "secret-key-123"
    owner = Bond if broken == "remove_cached_tunnel_subnet" else module
    failing = mock.patch.object(owner, broken, side_effect=OperationalError("lost: secret-key-123"))
    with caplog.at_level(logging.ERROR, logger="ovcore.models.bond"), failing:
        if atomic:
            with transaction.atomic():
                b.save()
        else:
            b.save()
    assert fresh(b).tunnel_subnet == "10.0.0.0"
    records = [r for r in caplog.records if r.name == "ovcore.models.bond"]
    assert [(r.levelname, r.getMessage()) for r in records] == [
        ("ERROR", "%s of bond %d failed after the commit: OperationalError" % (what, b.pk))]
    assert records[0].exc_info is None and "secret" not in records[0].getMessage()
    assert lock_is_free()


@pytest.mark.django_db(transaction=True)
def test_a_raising_commit_hook_of_another_receiver_leaves_the_committed_bond_as_it_is(log, group, net24):
    # Such a hook raises out of the save's own transaction after its commit:
    # the bond is stored, so the instance keeps its row, bonder and pair.
    class Late(Exception):
        pass

    def late(sender, instance, **kwargs):
        transaction.on_commit(lambda: (_ for _ in ()).throw(Late()))

    b = Bond(aggregator=group["A"], bonder=factories.bonder())
    post_save.connect(late, sender=Bond, dispatch_uid="late")
    try:
        with pytest.raises(Late):
            b.save()
    finally:
        post_save.disconnect(dispatch_uid="late", sender=Bond)
    assert Bond.objects.count() == 1
    assert b.pk is not None and not b._state.adding
    assert (b.tunnel_subnet, b.bonder_id) == (fresh(b).tunnel_subnet, fresh(b).bonder_id) == ("10.0.0.0", b.bonder.pk)
    assert lock_is_free()


@pytest.mark.django_db(transaction=True)
@pytest.mark.parametrize("atomic", [True, False], ids=["in-transaction", "autocommit"])
def test_a_failed_write_releases_its_pair_and_forgets_it(log, group, net24, atomic):
    class Refused(Exception):
        pass

    def refuse(sender, instance, **kwargs):
        raise Refused()

    b = Bond(aggregator=group["A"], bonder=factories.bonder())
    pre_save.connect(refuse, sender=Bond, dispatch_uid="refuse")
    try:
        with pytest.raises(Refused):
            if atomic:
                with transaction.atomic():
                    b.save()
            else:
                b.save()
    finally:
        pre_save.disconnect(sender=Bond, dispatch_uid="refuse")
    assert b.tunnel_subnet is None and get_cache(KEY) == [] and not Bond.objects.exists()
    # The pair is free again (a rolled-back transaction also took the
    # bond's status row, so another bond takes it).
    retry = b if not atomic else Bond(aggregator=group["A"], bonder=factories.bonder())
    retry.save()
    assert fresh(retry).tunnel_subnet == "10.0.0.0" and get_cache(KEY) == []
    assert lock_is_free()


@pytest.mark.django_db(transaction=True)
def test_outside_a_transaction_a_save_failing_after_the_write_leaves_nothing_and_can_be_retried(log, group, net24):
    """The save is one transaction of its own: its rollback takes the bonder,
    the status row and the bond's row, and the bond no longer claims them,
    so that saving it again stores it once."""
    class Failed(Exception):
        pass

    def fail(sender, instance, **kwargs):
        raise Failed()

    b = Bond(aggregator=group["A"])
    post_save.connect(fail, sender=Bond, dispatch_uid="fail")
    try:
        with pytest.raises(Failed):
            b.save()
    finally:
        post_save.disconnect(sender=Bond, dispatch_uid="fail")
    assert (b.pk, b.bonder_id, b.bond_status_id, b.tunnel_subnet, b._state.adding) == (None, None, None, None, True)
    assert not Bond.objects.exists() and not Bonder.objects.exists() and not BondStatus.objects.exists()
    assert get_cache(KEY) == [] and recorded_calls("write_salt_state") == []
    b.save()
    assert fresh(b).tunnel_subnet == "10.0.0.0" and Bonder.objects.count() == 1
    assert b.get_stored_configuration() is not None and get_cache(KEY) == []
