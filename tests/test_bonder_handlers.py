"""The bonder's change handlers: which configuration-update signal each
event sends, with which keywords and payload, and when it sends nothing."""
from unittest import mock

import pytest
from django.apps import apps
from django.conf import settings
from django.test.utils import isolate_apps

import factories
from ovconfig.models import ConfigUpdate
from ovconfig.signals import CONFIGUPDATE_SIGNALS
from ovnode.models.bonder import Bonder, BonderStatus
from ovnode.models.node import Node

pytestmark = pytest.mark.django_db

CURRENT = settings.CURRENT_CONFIG_VERSION
USER = object()


class Sent(list):
    """(signal name, keyword names in order, keywords) of every signal sent."""

    def only(self):
        assert len(self) == 1, self
        return self[0]


@pytest.fixture
def sent():
    log = Sent()
    receivers = {}
    for name, signal in CONFIGUPDATE_SIGNALS.items():
        def record(_name=name, **kwargs):
            kwargs.pop("signal")
            log.append((_name, list(kwargs), kwargs))

        receivers[name] = record
        signal.connect(record, weak=False, dispatch_uid="test-recorder-" + name)
    yield log
    for name, signal in CONFIGUPDATE_SIGNALS.items():
        signal.disconnect(dispatch_uid="test-recorder-" + name)


def with_version(bonder, version):
    BonderStatus.objects.filter(pk=bonder.bonder_status_id).update(last_config_version=version)
    return Bonder.objects.get(pk=bonder.pk)


@pytest.fixture
def bond():
    """A stored bond whose configuration tracking follows a few plain fields
    (one of both versions, one of version 2 only), so that its change sets
    are known."""
    bond = factories.bond()
    with mock.patch.object(type(bond), "config_update_fields", ["id", "balancing"]), \
            mock.patch.object(type(bond), "config_update_fields_v2", ["batched_leg_tx"]):
        yield bond


@pytest.fixture
def node(bond):
    """A bonder with a bond, running the current configuration version."""
    return with_version(bond.bonder, CURRENT)


def model(label, **fields):
    return apps.get_model(label)(**fields)


def collect(bond):
    collector = apps.get_model("flowcollection.FlowCollector").objects.create(name="fc", address="192.0.2.9")
    apps.get_model("flowcollection.FlowCollectorBondAssignment").objects.create(bond=bond, flow_collector=collector)


# ---------------------------------------------------------------- v2-only handlers

def ethernet(node):
    return model("ovcore.EthernetInterface", id=41, node=node, ifname="eth1")


def vlan(node):
    return model("ovcore.VLANInterface", id=42, node=node, ifname="eth1.7", vlan_tag=7)


OBJECTS = {
    "addressing": lambda node: model("ovcore.StaticAddressing", id=7, ip="192.0.2.10/24"),
    "connectedip_service": lambda node: model("ovcore.DnsmasqService", id=8, lease_time=600),
    "bond_service": lambda node: model("ovcore.DNSCacheService", id=9, enabled=False),
    "interface": ethernet,
}

# handler, kind of object, event keyword, payload
V2_HANDLERS = [
    ("addressing_updated_handler", "addressing", "updated", "diff"),
    ("addressing_created_handler", "addressing", "created", "document"),
    ("addressing_deleted_handler", "addressing", "deleted", None),
    ("connectedip_service_updated_handler", "connectedip_service", "updated", "diff"),
    ("connectedip_service_created_handler", "connectedip_service", "created", "document"),
    ("connectedip_service_deleted_handler", "connectedip_service", "deleted", None),
    ("bond_service_updated_handler", "bond_service", "updated", "diff"),
    ("bond_service_created_handler", "bond_service", "created", "document"),
    ("bond_service_deleted_handler", "bond_service", "deleted", None),
    ("interface_updated_handler", "interface", "updated", "diff"),
    ("interface_created_handler", "interface", "created", "document"),
    ("interface_deleted_handler", "interface", "deleted", None),
]


def call_v2(node, handler, obj, event, user=USER, diff_v2=None):
    if event == "updated":
        diff_v2 = {"ifname": "eth9", "mtu": 1400} if diff_v2 is None else diff_v2
        getattr(node, handler)(obj, {"v1": "ignored"}, diff_v2, user)
        return diff_v2
    getattr(node, handler)(obj, user)
    return None


@pytest.mark.parametrize("handler, kind, event, payload", V2_HANDLERS)
def test_v2_handlers_send_their_signal(sent, node, handler, kind, event, payload):
    obj = OBJECTS[kind](node)
    diff_v2 = call_v2(node, handler, obj, event)
    name, keywords, values = sent.only()
    assert name == "%s_%s_configupdate" % (kind, event)
    assert keywords == ["sender", event] + (["config"] if payload else []) + ["user"]
    assert values["sender"] is node and values[event] is obj and values["user"] is USER
    if payload == "diff":
        assert values["config"] is diff_v2
    elif payload == "document":
        assert values["config"] == obj.get_config_dict_v2()


@pytest.mark.parametrize("version", [None, CURRENT - 1, CURRENT + 1])
@pytest.mark.parametrize("handler, kind, event, payload", V2_HANDLERS)
def test_v2_handlers_send_only_to_nodes_on_the_current_version(sent, node, version, handler, kind, event, payload):
    node = with_version(node, version)
    with mock.patch.object(Node, handler, create=True) as base:
        call_v2(node, handler, OBJECTS[kind](node), event)
    assert sent == []
    # Only the interface handlers hand the event on to the node base.
    assert base.call_count == (1 if kind == "interface" else 0)


@pytest.mark.parametrize("handler, kind, event, payload", V2_HANDLERS)
def test_v2_handlers_do_nothing_when_updates_are_off(sent, node, handler, kind, event, payload):
    version = mock.PropertyMock(return_value=CURRENT)
    with mock.patch.object(Bonder, "should_send_update", return_value=False), \
            mock.patch.object(Bonder, "last_config_version", version, create=True), \
            mock.patch.object(Node, handler, create=True) as base:
        call_v2(node, handler, OBJECTS[kind](node), event)
    assert sent == [] and base.call_count == 0 and version.call_count == 0


def test_updated_handlers_send_an_empty_diff_and_user_none(sent, node):
    node.addressing_updated_handler(OBJECTS["addressing"](node), {"a": 1}, {}, None)
    assert sent.only()[2]["config"] == {} and sent.only()[2]["user"] is None


def test_handlers_take_their_arguments_by_name(sent, node):
    obj = OBJECTS["bond_service"](node)
    node.bond_service_updated_handler(user=USER, diff_v2={"x": 1}, diff_v1={}, updated_service=obj)
    assert sent.only()[2] == {"sender": node, "updated": obj, "config": {"x": 1}, "user": USER}
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'user'"):
        node.bond_service_created_handler(obj)
    with pytest.raises(TypeError, match="unexpected keyword argument 'service'"):
        node.bond_service_deleted_handler(service=obj, user=None)


def test_a_document_that_fails_stops_the_signal(sent, node):
    obj = OBJECTS["addressing"](node)
    with mock.patch.object(type(obj), "get_config_dict_v2", side_effect=RuntimeError("broken")):
        with pytest.raises(RuntimeError, match="broken"):
            node.addressing_created_handler(obj, USER)
    assert sent == []


# ---------------------------------------------------------------- interfaces

def vxlan(node):
    return model("ovcore.VXLANInterface", id=51, node=node, space=factories.root_space(), ifname="vx0", vni=99)


def bridge(node):
    return model("ovcore.BridgeInterface", id=52, node=node, ifname="br0", mtu=9000)


@pytest.fixture
def base_handlers():
    names = ("interface_updated_handler", "interface_created_handler", "interface_deleted_handler")
    with mock.patch.multiple(Node, **{n: mock.DEFAULT for n in names}, autospec=True) as mocks:
        yield mocks


@pytest.mark.parametrize("build", [vxlan, bridge], ids=["vxlan", "bridge"])
def test_vxlan_and_bridge_interfaces_are_announced_as_ethernet(sent, node, base_handlers, build):
    interface = build(node)
    diff = {"mtu": 1400, "ifname": "new0", "vni": 5, "space": 3}

    node.interface_updated_handler(interface, {"v1": 1}, diff, USER)
    node.interface_created_handler(interface, USER)
    node.interface_deleted_handler(interface, USER)

    (updated, created, deleted) = sent
    for name, keywords, values in sent:
        fake = values[name.split("_")[1]]
        assert type(fake).__name__ == "EthernetInterface"
        assert (fake.id, fake.node, fake.space, fake.ifname) == (interface.id, node, interface.space, interface.ifname)
        assert fake.mtu is None and fake.managed_trunk_interface is False
    assert list(updated[2]["config"].items()) == [("ifname", "new0"), ("space", 3)]
    assert created[2]["config"]["type"] == "ethernet" and created[2]["config"]["id"] == interface.id
    assert deleted[1] == ["sender", "deleted", "user"]
    # The node base still hears of the real interface and the whole diff.
    base_handlers["interface_updated_handler"].assert_called_once_with(node, interface, {"v1": 1}, diff, USER)
    base_handlers["interface_created_handler"].assert_called_once_with(node, interface, USER)
    base_handlers["interface_deleted_handler"].assert_called_once_with(node, interface, USER)
    assert diff == {"mtu": 1400, "ifname": "new0", "vni": 5, "space": 3}


@isolate_apps("ovcore")
def test_a_subclass_of_vxlan_counts_as_vxlan(sent, node, base_handlers):
    class Tunnel(apps.get_model("ovcore.VXLANInterface")):
        class Meta:
            proxy = True
            app_label = "ovcore"

    node.interface_deleted_handler(Tunnel(id=3, node=node, ifname="vx3", vni=1), None)
    assert type(sent.only()[2]["deleted"]).__name__ == "EthernetInterface"


def test_bridge_update_without_name_or_space_sends_an_empty_diff(sent, node, base_handlers):
    node.interface_updated_handler(bridge(node), {}, {"mtu": 1500}, None)
    assert sent.only()[2]["config"] == {}


@pytest.mark.parametrize("build", [ethernet, vlan], ids=["ethernet", "vlan"])
def test_other_interfaces_are_sent_as_themselves(sent, node, base_handlers, build):
    interface = build(node)
    diff = {"mtu": 1400, "ifname": "x"}
    node.interface_updated_handler(interface, {}, diff, USER)
    node.interface_created_handler(interface, USER)
    (updated, created) = sent
    assert updated[2]["updated"] is interface and updated[2]["config"] is diff
    assert created[2]["created"] is interface and created[2]["config"] == interface.get_config_dict_v2()


def test_vxlan_update_with_a_diff_of_none_fails_before_the_signal(sent, node, base_handlers):
    with pytest.raises(AttributeError):
        node.interface_updated_handler(vxlan(node), {}, None, USER)
    assert sent == [] and base_handlers["interface_updated_handler"].call_count == 0
    node.interface_updated_handler(ethernet(node), {}, None, USER)
    assert sent.only()[2]["config"] is None


def test_a_failing_receiver_skips_the_base_handler(node, base_handlers):
    def refuse(**kwargs):
        raise RuntimeError("refused")

    signal = CONFIGUPDATE_SIGNALS["interface_created_configupdate"]
    signal.connect(refuse, weak=False, dispatch_uid="test-refuse")
    try:
        with pytest.raises(RuntimeError, match="refused"):
            node.interface_created_handler(ethernet(node), USER)
    finally:
        signal.disconnect(dispatch_uid="test-refuse")
    assert base_handlers["interface_created_handler"].call_count == 0


# ---------------------------------------------------------------- leg and bond children

def test_leg_renewal_sends_the_leg_without_payload(sent, node):
    leg = factories.leg(node.bond)
    node.leg_renewed_dhcp_handler(leg, USER)
    assert sent.only() == ("leg_renewed_dhcp_configupdate", ["sender", "leg", "user"],
                           {"sender": node, "leg": leg, "user": USER})


# handler, arguments after the child, the change set sent
BOND_CHILD_HANDLERS = [
    ("bond_child_updated_handler", ({"d1": 1}, {"d2": 2}, USER), "v2"),
    ("bond_child_created_handler", (USER,), "v2"),
    ("legacy_bond_child_updated_handler", ({"d1": 1}, USER), "v1"),
    ("legacy_bond_child_created_handler", (USER,), "v1"),
]


@pytest.fixture
def changed_bond(bond):
    """A bond with flow collectors whose stored baseline differs from it in
    one value of both versions and one of version 2 only."""
    collect(bond)
    bond.save_new_configuration()
    type(bond).objects.filter(pk=bond.pk).update(balancing="flowlet", batched_leg_tx=not bond.batched_leg_tx)
    return type(bond).objects.get(pk=bond.pk)


def connected_ip(bond):
    return model("ovcore.ConnectedIP", bond=bond, ip="10.9.0.1/24")


@pytest.mark.parametrize("handler, rest, version", BOND_CHILD_HANDLERS)
def test_a_connected_ip_of_a_bond_with_collectors_sends_the_bond_changes(sent, changed_bond, handler, rest,
                                                                         version):
    # A node on the other version: the form of the handler fixes the version.
    node = with_version(changed_bond.bonder, 1 if version == "v2" else 2)
    expected = getattr(changed_bond, "get_config_changes_" + version)()
    assert ("batched_leg_tx" in expected) == (version == "v2") and "balancing" in expected
    child = connected_ip(changed_bond)
    with mock.patch.object(Node, handler, autospec=True) as base:
        getattr(node, handler)(child, *rest)
    base.assert_called_once_with(node, child, *rest)
    name, keywords, values = sent.only()
    assert name == "bond_updated_configupdate" and keywords == ["sender", "updated", "config", "user"]
    assert values["updated"] == changed_bond and values["config"] == expected and values["user"] is USER
    # The baseline moved on: the same event now finds nothing to send.
    getattr(node, handler)(child, *rest)
    assert len(sent) == 1


@pytest.mark.parametrize("handler, rest, version", BOND_CHILD_HANDLERS)
@pytest.mark.parametrize("case", ["not a connected IP", "no flow collector", "no change"])
def test_bond_children_that_change_nothing_send_nothing(sent, changed_bond, handler, rest, version, case):
    bond = changed_bond
    node = with_version(bond.bonder, CURRENT)
    child = connected_ip(bond)
    if case == "not a connected IP":
        child = model("ovcore.Route", bond=bond)
    elif case == "no flow collector":
        bond.flow_collectors.clear()
    else:
        bond.save_new_configuration()
    with mock.patch.object(Node, handler, autospec=True) as base, \
            mock.patch.object(type(bond), "save_new_configuration", autospec=True) as store:
        getattr(node, handler)(child, *rest)
    base.assert_called_once_with(node, child, *rest)
    assert sent == [] and store.call_count == 0


def test_a_child_other_than_a_connected_ip_needs_no_bond(sent):
    node = with_version(factories.bonder(), CURRENT)
    node.bond_child_created_handler(model("ovcore.Route"), USER)
    assert sent == []


@pytest.mark.parametrize("handler, rest, version", BOND_CHILD_HANDLERS)
def test_bond_child_handlers_do_nothing_when_updates_are_off(sent, changed_bond, handler, rest, version):
    node = with_version(changed_bond.bonder, CURRENT)
    with mock.patch.object(Bonder, "should_send_update", return_value=False), \
            mock.patch.object(Node, handler, autospec=True) as base:
        getattr(node, handler)(connected_ip(changed_bond), *rest)
    assert sent == [] and base.call_count == 0
    assert changed_bond.get_config_changes_v2() != {}


# ---------------------------------------------------------------- private WAN, profiles, collectors

def plan_of(bond, enabled):
    plan = bond.space.private_wan
    plan.enabled = enabled
    return plan


@pytest.mark.parametrize(
    "version, diff_v1, diff_v2, sends",
    [
        (2, {"enabled": True}, {}, False),
        (2, {}, {"enabled": True}, True),
        (1, {"enabled": True}, {}, True),
        (1, {}, {"enabled": True}, False),
    ],
)
@pytest.mark.parametrize("enabled", [True, False])
def test_meshplan_change_sends_the_private_wan_state(sent, changed_bond, version, diff_v1, diff_v2, sends, enabled):
    node = with_version(changed_bond.bonder, version)
    computed = ConfigUpdate.objects.filter(kind=ConfigUpdate.COMPUTED)
    node.meshplan_updated_handler(plan_of(changed_bond, enabled), diff_v1, diff_v2, USER)
    if not sends:
        assert sent == [] and computed.count() == 0 and changed_bond.get_config_changes_v2() != {}
        return
    name, keywords, values = sent.only()
    assert name == "bond_updated_configupdate" and keywords == ["sender", "updated", "config", "user"]
    # The state is read from the plan, whatever the diff says.
    assert values["config"] == {"private_wan_enabled": enabled} and values["updated"] == changed_bond
    assert computed.filter(node=node, user_id=None).count() == 1
    assert changed_bond.get_config_changes_v2() == {}


def test_meshplan_change_requests_the_update_before_storing_the_baseline(node):
    calls = mock.Mock()
    with mock.patch.object(Bonder, "computed_config_update_handler", calls.computed), \
            mock.patch.object(type(node.bond), "save_new_configuration", calls.store):
        node.meshplan_updated_handler(plan_of(node.bond, True), {}, {"enabled": True}, USER)
    assert [c[0] for c in calls.mock_calls] == ["computed", "store"]
    assert calls.computed.call_args == mock.call()


@pytest.mark.parametrize("version", [1, 2])
def test_classification_profile_builds_only_the_document_of_the_node_version(sent, node, version):
    node = with_version(node, version)
    profile = apps.get_model("classify.ClassificationProfile").objects.create(name="p")
    other = {1: "get_config_dict_v2", 2: "get_config_dict_v1"}[version]
    with mock.patch.object(Bonder, "should_do_classification_profile_update", return_value=True), \
            mock.patch.object(type(profile), other, side_effect=AssertionError("built")):
        node.classification_profile_updated_handler(profile, USER)
    assert sent.only() == ("classification_profile_updated_configupdate", ["sender", "profile", "config", "user"],
                           {"sender": node, "profile": profile, "config": {"id": profile.id, "name": "p", "rules": []},
                            "user": USER})


@pytest.mark.parametrize("send_update, profile_update", [(False, True), (True, False), (False, False)])
def test_classification_profile_gate_asks_both(sent, node, send_update, profile_update):
    with mock.patch.object(Bonder, "should_send_update", return_value=send_update) as first, \
            mock.patch.object(Bonder, "should_do_classification_profile_update",
                              return_value=profile_update) as second:
        node.classification_profile_updated_handler(mock.Mock(), USER)
    assert sent == [] and first.call_count == second.call_count == 1


@pytest.mark.parametrize("version, key", [(1, "get_config_changes_v1"), (2, "get_config_changes_v2")])
def test_flow_collector_change_sends_the_bond_changes_of_the_node_version(sent, changed_bond, version, key):
    node = with_version(changed_bond.bonder, version)
    expected = getattr(changed_bond, key)()
    node.flow_collector_updated_handler()
    assert sent.only() == ("bond_updated_configupdate", ["sender", "updated", "config", "user"],
                           {"sender": node, "updated": changed_bond, "config": expected, "user": None})
    # Announced even when nothing changed, and the baseline is stored each time.
    node.flow_collector_updated_handler(user=USER)
    assert sent[1][2]["config"] == {} and sent[1][2]["user"] is USER


@pytest.mark.parametrize("handler, args", [
    ("meshplan_updated_handler", (None, {"enabled": True}, {"enabled": True}, None)),
    ("flow_collector_updated_handler", ()),
    ("leg_renewed_dhcp_handler", (None, None)),
    ("classification_profile_updated_handler", (None, None)),
])
def test_collector_mesh_and_leg_handlers_do_nothing_when_updates_are_off(sent, changed_bond, handler, args):
    node = with_version(changed_bond.bonder, CURRENT)
    with mock.patch.object(Bonder, "should_send_update", return_value=False):
        getattr(node, handler)(*args)
    assert sent == [] and changed_bond.get_config_changes_v2() != {}


def test_handlers_that_need_the_bond_fail_clearly_without_one(sent):
    node = with_version(factories.bonder(), CURRENT)
    with pytest.raises(Bonder.bond.RelatedObjectDoesNotExist):
        node.flow_collector_updated_handler()
    # The plan's diff is looked at first: without "enabled" the bond is not read.
    node.meshplan_updated_handler(None, {}, {}, None)
    assert sent == []
