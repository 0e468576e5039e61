"""The aggregator's change handlers: which configuration-update signal each
event sends, with which keywords and payload, what else it asks for and in
which order, and when it sends nothing."""
from unittest import mock

import pytest
from django.apps import apps
from django.conf import settings

import factories
from ovconfig.signals import CONFIGUPDATE_SIGNALS
from ovnode.models.node import Node

pytestmark = pytest.mark.django_db

Aggregator = apps.get_model("ovnode.Aggregator")
Bond = apps.get_model("ovcore.Bond")
Space = apps.get_model("ovcore.Space")
PrivateWANRouter = apps.get_model("ovnode.PrivateWANRouter")

CURRENT = settings.CURRENT_CONFIG_VERSION
USER = object()


class Log(list):
    """Signals sent, ("send", name, keyword names in order, keywords), and
    recorded calls, ("call", name, instance, arguments), in the order they
    happened."""

    def sends(self):
        return [e for e in self if e[0] == "send"]

    def calls(self, name):
        return [(e[2], e[3]) for e in self if e[0] == "call" and e[1] == name]

    def names(self):
        return [e[1] for e in self]


@pytest.fixture
def log():
    entries = Log()
    for name, signal in CONFIGUPDATE_SIGNALS.items():
        def receive(_name=name, **kwargs):
            kwargs.pop("signal")
            entries.append(("send", _name, list(kwargs), kwargs))

        signal.connect(receive, weak=False, dispatch_uid="test-aggregator-" + name)
    yield entries
    for name, signal in CONFIGUPDATE_SIGNALS.items():
        signal.disconnect(dispatch_uid="test-aggregator-" + name)


@pytest.fixture
def record(log):
    """record(name, owner=Aggregator, result=None): replaces the method
    `name` of `owner` with one that logs its instance and arguments."""
    patches = []

    def record(name, owner=Aggregator, result=None):
        def method(self, *args, **kwargs):
            assert not kwargs, (name, kwargs)
            log.append(("call", name, self, args))
            return result

        patch = mock.patch.object(owner, name, method, create=True)
        patch.start()
        patches.append(patch)

    yield record
    for patch in reversed(patches):
        patch.stop()


def on_version(agg, last_config_version=CURRENT, version="6.1"):
    return factories.with_status(agg, last_config_version=last_config_version, version=version)


@pytest.fixture
def agg():
    return on_version(factories.aggregator())


@pytest.fixture
def updates_off():
    with mock.patch.object(Aggregator, "should_send_update", return_value=False):
        yield


# ---------------------------------------------------------------- bonds

@pytest.fixture
def bond(agg):
    return factories.bond(aggregator_=agg)


@pytest.fixture
def bond_calls(record):
    record("update_space_vlan_interfaces_in_space")
    record("get_config_dict_v1", Bond, {"bond": "v1"})
    record("get_config_dict_v2", Bond, {"bond": "v2"})
    record("computed_config_update_handler")
    return record


# handler, keyword of the bond, signal, whether a document goes out
BOND_EVENTS = [
    ("bond_created_handler", "created", "bond_created_configupdate", True),
    ("bond_deleted_handler", "deleted", "bond_deleted_configupdate", False),
]


@pytest.mark.parametrize("version, document", [(1, {"bond": "v1"}), (2, {"bond": "v2"})])
@pytest.mark.parametrize("handler, keyword, signal, with_config", BOND_EVENTS)
def test_bond_events_refresh_then_send(log, bond_calls, agg, bond, version, document, handler, keyword, signal,
                                       with_config):
    agg = on_version(agg, version)
    getattr(agg, handler)(bond, USER)

    assert log.names() == ["update_space_vlan_interfaces_in_space"] + \
        (["get_config_dict_v%d" % version] if with_config else []) + [signal]
    assert log.calls("update_space_vlan_interfaces_in_space") == [(agg, (bond.space,))]
    _, _, keywords, values = log.sends()[0]
    assert keywords == ["sender", keyword] + (["config"] if with_config else []) + ["user"]
    assert values["sender"] is agg and values[keyword] is bond and values["user"] is USER
    if with_config:
        assert values["config"] == document


@pytest.mark.parametrize("flag", ["missing", False, True])
@pytest.mark.parametrize("handler, keyword, signal, with_config", BOND_EVENTS)
def test_a_notifying_bond_has_every_aggregator_update_after_the_signal(log, agg, bond, flag, handler, keyword,
                                                                      signal, with_config, bond_calls):
    others = [factories.aggregator() for _ in range(2)]
    if flag != "missing":
        bond._notify_aggregators = flag
    getattr(agg, handler)(bond, USER)

    updates = log.calls("computed_config_update_handler")
    if flag is True:
        assert [a.pk for a, _ in updates] == list(Aggregator.objects.values_list("pk", flat=True))
        assert {a.pk for a, _ in updates} == {agg.pk} | {o.pk for o in others}
        assert all(args == (USER,) for _, args in updates)
        assert log.names().index(signal) < log.names().index("computed_config_update_handler")
    else:
        assert updates == []


HANDLER_CALLS = {
    "bond_created_handler": lambda agg, bond: agg.bond_created_handler(bond, USER),
    "bond_deleted_handler": lambda agg, bond: agg.bond_deleted_handler(bond, USER),
    "bond_updated_handler": lambda agg, bond: agg.bond_updated_handler(bond, {"space": 1}, {"space": 1}, USER),
    "bond_changed_qos_profile_handler": lambda agg, bond: agg.bond_changed_qos_profile_handler(bond, None, USER),
    "bond_removed_qos_profile_handler": lambda agg, bond: agg.bond_removed_qos_profile_handler(bond, None, USER),
}


@pytest.mark.parametrize("handler", HANDLER_CALLS)
def test_bond_handlers_without_updates_only_refresh(log, bond_calls, agg, bond, updates_off, handler):
    for base in ("bond_updated_handler", "bond_changed_qos_profile_handler", "bond_removed_qos_profile_handler"):
        bond_calls(base, Node)
    bond._notify_aggregators = True
    HANDLER_CALLS[handler](agg, bond)
    refreshes = handler in ("bond_created_handler", "bond_deleted_handler")
    assert log.names() == (["update_space_vlan_interfaces_in_space"] if refreshes else [])


def test_a_failing_refresh_stops_the_bond_handler(log, record, agg, bond):
    with mock.patch.object(Aggregator, "update_space_vlan_interfaces_in_space", create=True,
                           side_effect=RuntimeError("no trunk")):
        with pytest.raises(RuntimeError, match="no trunk"):
            agg.bond_created_handler(bond, USER)
    assert log == []


# picked diff version, diff_v1, diff_v2, flag -> every aggregator updated, base handler called
UPDATED_CASES = [
    ("neither key", 2, {}, {"name": "x"}, True, False, True),
    ("space, flag set", 2, {}, {"space": 3}, True, True, True),
    ("space, flag false", 2, {}, {"space": 3}, False, False, True),
    ("space, flag missing", 2, {}, {"space": 3}, "missing", False, True),
    ("space and move, flag set", 2, {}, {"space": 3, "current_aggregator": 4}, True, True, False),
    ("move only", 2, {}, {"current_aggregator": 4}, True, False, False),
    ("move in the other version only", 2, {"current_aggregator": 4, "space": 3}, {"name": "x"}, True, False, True),
    ("v1 aggregator reads v1", 1, {"space": 3}, {}, True, True, True),
]


@pytest.mark.parametrize("version, diff_v1, diff_v2, flag, every_updated, base_called",
                         [c[1:] for c in UPDATED_CASES], ids=[c[0] for c in UPDATED_CASES])
def test_bond_updated_handler(log, bond_calls, agg, bond, version, diff_v1, diff_v2, flag, every_updated,
                              base_called):
    agg = on_version(agg, version)
    factories.aggregator()
    bond_calls("bond_updated_handler", Node)
    if flag != "missing":
        bond._notify_aggregators = flag
    agg.bond_updated_handler(bond, diff_v1, diff_v2, USER)

    updates = log.calls("computed_config_update_handler")
    assert len(updates) == (Aggregator.objects.count() if every_updated else 0)
    assert all(args == (USER,) for _, args in updates)
    base = log.calls("bond_updated_handler")
    if base_called:
        # Both diffs as received, not the picked one.
        assert len(base) == 1 and base[0][0] is agg
        assert base[0][1][0] is bond and base[0][1][1] is diff_v1 and base[0][1][2] is diff_v2
        assert base[0][1][3] is USER
    else:
        assert base == []


@pytest.fixture
def profiles(agg, bond):
    """A profile used by `bond` only and one that another bond of the
    aggregator (as its secondary) uses too."""
    own, shared = factories.qos_profile(), factories.qos_profile()
    Bond.objects.filter(pk=bond.pk).update(qos_profile=own)
    other = factories.bond(secondary_aggregator=agg)
    Bond.objects.filter(pk=other.pk).update(qos_profile=shared)
    return own, shared


def test_removed_qos_profile_reaches_the_base_only_once_unused(log, bond_calls, agg, bond, profiles):
    own, shared = profiles
    bond_calls("bond_removed_qos_profile_handler", Node)
    agg.bond_removed_qos_profile_handler(bond, shared, USER)
    assert log.calls("bond_removed_qos_profile_handler") == []

    # The bond has dropped its own profile by the time the handler runs.
    Bond.objects.filter(pk=bond.pk).update(qos_profile=shared)
    agg.bond_removed_qos_profile_handler(bond, own, USER)
    assert log.calls("bond_removed_qos_profile_handler") == [(agg, (bond, own, USER))]


def test_changed_qos_profile_always_reaches_the_base(log, bond_calls, agg, bond, profiles):
    bond_calls("bond_changed_qos_profile_handler", Node)
    agg.bond_changed_qos_profile_handler(qos_profile=profiles[1], user=USER, bond=bond)
    assert log.calls("bond_changed_qos_profile_handler") == [(agg, (bond, profiles[1], USER))]


@pytest.mark.parametrize("call, message", [
    (lambda agg, bond: agg.bond_created_handler(bond), "missing 1 required positional argument: 'user'"),
    (lambda agg, bond: agg.bond_deleted_handler(bond, USER, None), "takes 3 positional arguments but 4 were given"),
    (lambda agg, bond: agg.bond_deleted_handler(bond, deleted_bond=bond, user=USER), "multiple values for argument"),
    (lambda agg, bond: agg.bond_updated_handler(bond, {}, {}, user=None, extra=1),
     "unexpected keyword argument 'extra'"),
])
def test_bond_handler_arguments_are_checked_before_anything_runs(log, bond_calls, agg, bond, call, message):
    with pytest.raises(TypeError, match=message):
        call(agg, bond)
    assert log == []


# ---------------------------------------------------------------- routing groups

@pytest.fixture
def move(record):
    """An aggregator in an old routing group with two unarchived routers and
    one archived one, three primary bonds, and a new group with one router;
    the routers' handlers and the aggregator's follow-ups are recorded."""
    old, new = factories.routing_group("old"), factories.routing_group("new")
    agg = on_version(factories.aggregator(routing_group_=old))
    bonds = [factories.bond(aggregator_=agg) for _ in range(3)]
    routers = {
        "old": [PrivateWANRouter.objects.create(name="r%d" % i, routing_group=old) for i in (1, 2)],
        "new": [PrivateWANRouter.objects.create(name="r3", routing_group=new)],
    }
    PrivateWANRouter.objects.create(name="r0", routing_group=old, archived=True)
    for name in ("bond_created_handler", "bond_deleted_handler", "aggregator_created_handler",
                 "aggregator_deleted_handler"):
        record(name, PrivateWANRouter)
    for name in ("privatewanrouter_created_handler", "privatewanrouter_deleted_handler",
                 "computed_config_update_handler", "update_all_space_vlan_interfaces"):
        record(name)
    record("cache_related", Space)
    record("handle_related_changes", Space)
    agg = Aggregator.objects.get(pk=agg.pk)
    return agg, old, new, bonds, routers


def router_calls(log):
    names = {"bond_created_handler", "bond_deleted_handler", "aggregator_created_handler",
             "aggregator_deleted_handler", "privatewanrouter_created_handler", "privatewanrouter_deleted_handler"}
    return [(e[1], e[2], e[3]) for e in log if e[0] == "call" and e[1] in names]


def bonds_by_id(calls):
    """Bonds tie in their model's ordering (by space), so the order among one
    router's bond handler calls is not defined; each such run is put in id order."""
    result, run = [], []
    for call in calls + [None]:
        if run and (call is None or call[:2] != run[0][:2]):
            result += sorted(run, key=lambda c: c[2][0].pk)
            run = []
        if call is not None and call[0] in ("bond_created_handler", "bond_deleted_handler"):
            run.append(call)
        elif call is not None:
            result.append(call)
    return result


def test_moving_an_aggregator_leaves_the_old_routers_and_joins_the_new(log, move):
    agg, old, new, bonds, routers = move
    agg.routing_group = new
    agg._user = USER
    agg.save()

    expected = []
    for router in routers["old"]:
        expected += [("bond_deleted_handler", router, (bond, USER)) for bond in bonds]
        expected.append(("aggregator_deleted_handler", router, (mock.ANY, USER)))
        expected.append(("privatewanrouter_deleted_handler", agg, (router, USER)))
    for router in routers["new"]:
        expected += [("bond_created_handler", router, (bond, USER)) for bond in bonds]
        expected.append(("aggregator_created_handler", router, (agg, USER)))
        expected.append(("privatewanrouter_created_handler", agg, (router, USER)))
    assert bonds_by_id(router_calls(log)) == bonds_by_id(expected)
    # The routers of the old group are told of the stored copy, which still
    # names the old group.
    left = [args[0] for name, _, args in router_calls(log) if name == "aggregator_deleted_handler"]
    assert all(a.pk == agg.pk and a is not agg and a.routing_group == old for a in left)
    assert log.calls("update_all_space_vlan_interfaces") == [(agg, (old,))]


def test_a_save_without_a_move_calls_no_routing_group_handler(log, move):
    agg = move[0]
    agg.name = "renamed"
    agg.save()
    assert router_calls(log) == [] and log.calls("computed_config_update_handler") == []
    with mock.patch.object(Aggregator, "aggregator_routing_group_changed_handler_pre") as pre:
        factories.aggregator()
    assert pre.call_count == 0


def test_moving_an_aggregator_without_bonds_or_routers(log, move):
    agg, old, new, bonds, routers = move
    Bond.objects.filter(pk__in=[b.pk for b in bonds]).update(aggregator=factories.aggregator())
    agg.routing_group = factories.routing_group()
    agg.save()
    assert [name for name, _, _ in router_calls(log)] == ["aggregator_deleted_handler",
                                                          "privatewanrouter_deleted_handler"] * 2


@pytest.fixture
def neighbourhood(log, move):
    """Aggregators around the moved one: which compute an update before the
    space interfaces are refreshed (and again after), and which only after."""
    agg, old, new, bonds, routers = move
    pwan = factories.space()
    factories.private_wan(pwan, enabled=True)
    other = factories.space()
    factories.private_wan(other, enabled=True)
    far = factories.routing_group

    near = {
        "old group": factories.aggregator(routing_group_=old),
        "new group": factories.aggregator(routing_group_=new),
        "secondary of its bond": factories.aggregator(routing_group_=far()),
        "primary in the space": factories.aggregator(routing_group_=far()),
        "interface in the space": factories.aggregator(routing_group_=far()),
        "protocol in the space": factories.aggregator(routing_group_=far()),
    }
    distant = {
        "unrelated": factories.aggregator(routing_group_=far()),
        "space VLAN interface only": factories.aggregator(routing_group_=far()),
        "other space": factories.aggregator(routing_group_=far()),
    }
    factories.bond(aggregator_=agg, space=pwan, secondary_aggregator=near["secondary of its bond"])
    factories.bond(aggregator_=near["primary in the space"], space=pwan)
    factories.ethernet_interface(near["interface in the space"], space=pwan)
    factories.aggregator_protocol(near["protocol in the space"], space_=pwan)
    factories.space_vlan_interface(distant["space VLAN interface only"], pwan)
    factories.bond(aggregator_=distant["other space"], space=other)
    # the fixture bonds' own announcements to their aggregators are not the move's
    log.clear()
    return agg, new, pwan, near, distant


def test_moving_an_aggregator_updates_its_neighbours_twice_and_everyone_once(log, neighbourhood):
    agg, new, pwan, near, distant = neighbourhood
    agg.routing_group = new
    agg._user = USER
    agg.save()

    names = log.names()
    refresh = names.index("update_all_space_vlan_interfaces")
    updates = [(i, e[2].pk, e[3]) for i, e in enumerate(log) if e[1] == "computed_config_update_handler"]
    before = [pk for i, pk, _ in updates if i < refresh]
    after = [pk for i, pk, _ in updates if i > refresh]
    assert all(args == (USER,) for _, _, args in updates)
    assert sorted(before) == sorted([agg.pk] + [a.pk for a in near.values()])
    assert before == list(Aggregator.objects.filter(pk__in=before).values_list("pk", flat=True))
    assert after == list(Aggregator.objects.values_list("pk", flat=True))
    # The remembered spaces announce their changes between the two rounds.
    assert log.calls("cache_related") == [(pwan, ())]
    announced = names.index("handle_related_changes")
    assert log.calls("handle_related_changes")[0][0].pk == pwan.pk
    assert refresh < announced < min(i for i, _, _ in updates if i > refresh)


def test_pre_handler_replaces_the_remembered_spaces(log, neighbourhood):
    agg, new, pwan, near, distant = neighbourhood
    agg._cached_spaces = ["stale"]
    agg.aggregator_routing_group_changed_handler_pre(old_instance=None)
    assert [s.pk for s in agg._cached_spaces] == [pwan.pk]
    assert log.calls("cache_related")[0][0] is agg._cached_spaces[0]


def test_handler_without_the_pre_handler_announces_no_space(log, move):
    agg, old, new, bonds, routers = move
    stored = Aggregator.objects.get(pk=agg.pk)
    agg.routing_group = new
    agg.aggregator_routing_group_changed_handler(stored, USER)
    assert log.calls("handle_related_changes") == []
    assert len(log.calls("computed_config_update_handler")) >= Aggregator.objects.count()


# ---------------------------------------------------------------- private WAN routers

@pytest.fixture
def router(agg):
    return PrivateWANRouter.objects.create(name="pwr", routing_group=agg.routing_group, ip="198.51.100.7")


def router_call(agg, handler, router, diff_v1, diff_v2):
    if handler == "privatewanrouter_updated_handler":
        getattr(agg, handler)(router, diff_v1, diff_v2, USER)
    else:
        getattr(agg, handler)(router, USER)


# handler, signal, router keyword, payload
ROUTER_EVENTS = [
    ("privatewanrouter_created_handler", "node_created_configupdate", "created", "document"),
    ("privatewanrouter_updated_handler", "node_updated_configupdate", "updated", "basic diff"),
    ("privatewanrouter_deleted_handler", "node_deleted_configupdate", "deleted", None),
]


@pytest.mark.parametrize("version", [1, 2])
@pytest.mark.parametrize("handler, signal, keyword, payload", ROUTER_EVENTS)
def test_router_events_send_node_signals(log, record, agg, router, version, handler, signal, keyword, payload):
    record("get_basic_config_dict_v1", PrivateWANRouter, {"basic": 1})
    record("get_basic_config_dict_v2", PrivateWANRouter, {"basic": 2})
    agg = on_version(agg, version)
    diff_v1 = {"name": "v1", "enabled": False, "mtu": 1}
    diff_v2 = {"enabled": True, "mtu": 2, "ip": "198.51.100.9", "name": "v2"}
    router_call(agg, handler, router, diff_v1, diff_v2)

    assert log.names() == (["get_basic_config_dict_v%d" % version] if payload == "document" else []) + [signal]
    _, _, keywords, values = log.sends()[0]
    assert keywords == ["sender", keyword] + (["config"] if payload else []) + ["user"]
    assert values["sender"] is agg and values[keyword] is router and values["user"] is USER
    if payload == "document":
        assert values["config"] == {"basic": version}
    elif payload == "basic diff":
        # The basic fields only, in the order the router model lists them.
        expected = [("name", "v1"), ("enabled", False)] if version == 1 else \
            [("name", "v2"), ("ip", "198.51.100.9"), ("enabled", True)]
        assert list(values["config"].items()) == expected


def test_router_update_outside_the_basic_fields_sends_an_empty_change(log, agg, router):
    agg.privatewanrouter_updated_handler(router, {"name": "x"}, {"mtu": 1400}, None)
    assert log.sends()[0][3]["config"] == {}


@pytest.mark.parametrize("handler", [e[0] for e in ROUTER_EVENTS])
@pytest.mark.parametrize("why", ["updates off", "below 6.1"])
def test_router_events_reach_only_aggregators_from_6_1(log, agg, router, handler, why):
    agg = on_version(agg, version="6.0.9")
    asked = mock.Mock(return_value=False)
    with mock.patch.object(Aggregator, "should_send_update", return_value=why == "below 6.1"), \
            mock.patch.object(Aggregator, "should_send_privatewanrouter_updates", asked):
        router_call(agg, handler, router, {}, {})
    assert log == []
    assert asked.call_count == (1 if why == "below 6.1" else 0)


@pytest.mark.parametrize("allowed", [True, False])
def test_speed_test_reaches_the_base_whatever_the_version(log, record, agg, allowed):
    record("speed_test_started_handler", Node)
    agg = on_version(agg, version="5.0")
    test = object()
    with mock.patch.object(Aggregator, "should_send_update", return_value=allowed):
        agg.speed_test_started_handler(test=test)
    assert log.calls("speed_test_started_handler") == ([(agg, (test,))] if allowed else [])


# ---------------------------------------------------------------- spaces and mesh plans

@pytest.fixture
def space_calls(record):
    record("update_space_vlan_interfaces_in_space")
    record("computed_config_update_handler")
    record("get_config_dict_v1", Space, {"space": 1})
    record("get_config_dict_v2", Space, {"space": 2})
    return record


@pytest.fixture
def space():
    space = factories.space()
    factories.private_wan(space, enabled=False, mode="with_pwan_routers")
    return Space.objects.get(pk=space.pk)


@pytest.mark.parametrize("version", [1, 2])
def test_space_created_sends_the_space_then_its_plan_switched_on(log, space_calls, agg, space, version):
    agg = on_version(agg, version)
    agg.space_created_handler(space, USER)

    assert log.names() == ["update_space_vlan_interfaces_in_space", "get_config_dict_v%d" % version,
                           "space_created_configupdate", "meshplan_updated_configupdate",
                           "computed_config_update_handler"]
    created, plan = log.sends()
    assert created[2] == ["sender", "created", "config", "user"]
    assert created[3] == {"sender": agg, "created": space, "config": {"space": version}, "user": USER}
    assert plan[2] == ["sender", "updated", "config", "user"]
    assert plan[3]["updated"] == space.private_wan and plan[3]["config"] == {"enabled": True}
    assert log.calls("computed_config_update_handler") == [(agg, ())]


# handler, diffs given, signal, space keyword, whether the picked diff goes out
SPACE_EVENTS = [
    ("space_deleted_handler", False, "space_removed_configupdate", "removed", False),
    ("space_updated_handler", True, "space_updated_configupdate", "updated", True),
    ("meshplan_updated_handler", True, "meshplan_updated_configupdate", "updated", True),
]


@pytest.mark.parametrize("version", [1, 2])
@pytest.mark.parametrize("handler, with_diffs, signal, keyword, with_config", SPACE_EVENTS)
def test_space_events(log, space_calls, agg, space, version, handler, with_diffs, signal, keyword, with_config):
    agg = on_version(agg, version)
    changed = space.private_wan if handler == "meshplan_updated_handler" else space
    diffs = ({"v": 1}, {})
    if with_diffs:
        getattr(agg, handler)(changed, *diffs, USER)
    else:
        getattr(agg, handler)(changed, USER)

    refreshes = handler != "meshplan_updated_handler"
    assert log.names() == (["update_space_vlan_interfaces_in_space"] if refreshes else []) + \
        [signal, "computed_config_update_handler"]
    if refreshes:
        assert log.calls("update_space_vlan_interfaces_in_space") == [(agg, (space,))]
    _, _, keywords, values = log.sends()[0]
    assert keywords == ["sender", keyword] + (["config"] if with_config else []) + ["user"]
    assert values[keyword] is changed and values["user"] is USER
    if with_config:
        # The caller's own diff object, even when empty.
        assert values["config"] is diffs[version - 1]
    assert log.calls("computed_config_update_handler") == [(agg, ())]


@pytest.mark.parametrize("handler", ["space_created_handler", "space_deleted_handler", "space_updated_handler",
                                     "meshplan_updated_handler"])
def test_space_handlers_without_updates_only_refresh(log, space_calls, agg, space, updates_off, handler):
    if handler in ("space_updated_handler", "meshplan_updated_handler"):
        getattr(agg, handler)(space, {}, {}, USER)
    else:
        getattr(agg, handler)(space, USER)
    assert log.names() == ([] if handler == "meshplan_updated_handler" else ["update_space_vlan_interfaces_in_space"])


def test_a_failing_send_stops_the_space_creation(log, space_calls, agg, space):
    def refuse(**kwargs):
        raise RuntimeError("distribution down")

    signal = CONFIGUPDATE_SIGNALS["space_created_configupdate"]
    signal.connect(refuse, weak=False, dispatch_uid="test-refuse")
    try:
        with pytest.raises(RuntimeError, match="distribution down"):
            agg.space_created_handler(space, USER)
    finally:
        signal.disconnect(dispatch_uid="test-refuse")
    assert "meshplan_updated_configupdate" not in log.names()
    assert log.calls("computed_config_update_handler") == []


# ---------------------------------------------------------------- services

SERVICES = {
    "connectedip_service": lambda: apps.get_model("ovcore.DnsmasqService")(id=8, lease_time=600),
    "bond_service": lambda: apps.get_model("ovcore.DNSCacheService")(id=9, enabled=False),
}

# handler, kind, event keyword, payload
SERVICE_EVENTS = [
    ("%s_%s_handler" % (kind, event), kind, event, payload)
    for kind in SERVICES
    for event, payload in (("updated", "diff"), ("created", "document"), ("deleted", None))
]


@pytest.fixture
def service_calls(record):
    record("computed_config_update_handler")
    for label in ("ovcore.DnsmasqService", "ovcore.DNSCacheService"):
        record("get_config_dict_v2", apps.get_model(label), {"service": 2})
    return record


def service_call(agg, handler, service, event, diff_v2):
    if event == "updated":
        getattr(agg, handler)(service, {"v1": "ignored"}, diff_v2, USER)
    else:
        getattr(agg, handler)(service, USER)


@pytest.mark.parametrize("last", [CURRENT, CURRENT - 1, CURRENT + 1, None])
@pytest.mark.parametrize("handler, kind, event, payload", SERVICE_EVENTS)
def test_service_events(log, service_calls, agg, last, handler, kind, event, payload):
    agg = on_version(agg, last)
    service, diff_v2 = SERVICES[kind](), {}
    service_call(agg, handler, service, event, diff_v2)

    recompute = ["computed_config_update_handler"] if kind == "connectedip_service" else []
    if last != CURRENT:
        # Only the connected-IP services recompute on a node that is not current.
        assert log.names() == recompute
        return
    signal = "%s_%s_configupdate" % (kind, event)
    assert log.names() == recompute + (["get_config_dict_v2"] if payload == "document" else []) + [signal]
    assert all(args == () for _, args in log.calls("computed_config_update_handler"))
    _, _, keywords, values = log.sends()[0]
    assert keywords == ["sender", event] + (["config"] if payload else []) + ["user"]
    assert values["sender"] is agg and values[event] is service and values["user"] is USER
    if payload == "diff":
        assert values["config"] is diff_v2
    elif payload == "document":
        assert values["config"] == {"service": 2}


@pytest.mark.parametrize("handler, kind, event, payload", SERVICE_EVENTS)
def test_service_handlers_without_updates_do_nothing(log, service_calls, agg, updates_off, handler, kind, event,
                                                     payload):
    service_call(agg, handler, SERVICES[kind](), event, {})
    assert log == []
