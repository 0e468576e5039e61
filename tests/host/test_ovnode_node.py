"""The node base: status forwarding, versions, status words, naming,
configuration versions, handlers and the authorization receivers."""
import copy
import pickle

import pytest
from django.db.models.signals import post_save, pre_save

from ovconfig.models import ConfigUpdate
from ovnode.models.node import (
    Node,
    NodeAuthorization,
    NodeStatus,
    create_node_authorization,
    node_authorization_post_save,
)

pytestmark = pytest.mark.django_db


def make_node(status=None, **fields):
    node = Node(name="n1", **fields)
    if status is not None:
        node.node_status = NodeStatus.objects.create(**status)
    node.save()
    return Node.objects.get(pk=node.pk)


# The status names that the aggregator forwards to its status row, and the
# fields of the node kinds: on the node base they would hide the forwarding
# or clash with the legacy views.
FORBIDDEN_ON_NODE = {f.name for f in NodeStatus._meta.concrete_fields} - {"id"} | {
    "space", "ip", "ipv6", "routing_group", "proxy_arp", "monitor_aggfail",
    "failover_check_interval", "failover_check_recv_timeout", "failover_check_fail_threshold",
    "failover_check_recovery_checks", "failover_check_max_flap_checks",
}


def test_node_declares_no_status_or_aggregator_names():
    assert len(FORBIDDEN_ON_NODE) == 27 + 11
    declared = {f.name for f in Node._meta.get_fields()} | {n for n in vars(Node) if not n.startswith("_")}
    assert declared & FORBIDDEN_ON_NODE == set()


def test_status_names_are_read_from_the_status_row():
    node = make_node({"version": "6.5", "distro": "Debian 12", "last_config_version": 2})
    assert (node.version, node.distro, node.last_config_version) == ("6.5", "Debian 12", 2)
    assert node.version >= "2015.4"  # the stored version orders as releases do


def test_node_without_status_row_has_no_status_values():
    node = make_node()
    assert (node.version, node.distro, node.last_config_version) == (None, None, None)
    assert node.release == "unknown"


@pytest.mark.parametrize("name", ["kernel", "openvpn_connected", "ip", "nonexistent", "__deepcopy__"])
def test_other_names_are_plain_attribute_errors(name):
    node = make_node({"kernel": "5.10"})
    with pytest.raises(AttributeError):
        getattr(node, name)
    assert not hasattr(node, name)


def test_a_missing_related_object_keeps_its_own_error():
    # The descriptor's error is an AttributeError too, so the status
    # forwarding is asked; it must not hide the real error.
    node = make_node()
    with pytest.raises(Node.bonder.RelatedObjectDoesNotExist):
        node.bonder


@pytest.mark.parametrize("saved", [True, False])
def test_copy_and_pickle_do_not_recurse(saved):
    node = make_node({"version": "6.1"}) if saved else Node(name="loose")
    for clone in (copy.copy(node), copy.deepcopy(node), pickle.loads(pickle.dumps(node))):
        assert clone.name == node.name
        assert clone.version == node.version
    bare = Node.__new__(Node)
    with pytest.raises(AttributeError):
        bare.version


@pytest.mark.parametrize(
    "version,method,other,parts,expected",
    [
        ("2015.4", "version_gte", "2015.4", (), True),
        ("2015.2", "version_gte", "2015.4", (), False),
        ("6.1", "version_gte", "2015.4", (), True),
        ("2015.4", "version_gte", "6.1", (), False),
        ("2014.10", "version_lt", "2014.2", (), False),
        ("6.5.1", "version_lt", "6.5.3", (2,), False),
        ("6.4", "version_lt", "6.5.3", (2,), True),
        ("", "version_gte", "2015.1", (), False),
        ("", "version_lt", "2015.1", (), False),
        ("6.5", "version_lt", None, (2,), False),
    ],
)
def test_version_comparisons(version, method, other, parts, expected):
    node = make_node({"version": version})
    assert getattr(node, method)(other, *parts) is expected


@pytest.mark.parametrize(
    "status,word,online,problems",
    [
        (None, "unknown", False, 1),
        ({"openvpn_connected": False, "salt_connected": True}, "down", False, 1),
        ({"openvpn_connected": True, "fs_readonly": True, "salt_connected": True}, "warning", True, 1),
        ({"openvpn_connected": True, "salt_connected": True}, "up", True, 0),
    ],
)
def test_status_word_and_problems(status, word, online, problems):
    node = make_node(status)
    assert node.status == word
    assert node.is_online() is online
    assert len(node.get_status_problems()) == problems


@pytest.mark.parametrize(
    "kernel,expected",
    [
        ("5.4.0-42-generic", "5.4.0-42-generic"),
        ("Linux agg1 5.10.0-8-amd64 #1 SMP Debian 5.10.46-4", "5.10.0-8-amd64"),
        ("", None),
        ("unknown", None),
    ],
)
def test_kernel_version(kernel, expected):
    assert make_node({"kernel": kernel}).kernel_version == expected


@pytest.mark.parametrize(
    "text,hostname",
    [
        ("k7-agg1", "k7-agg1"),
        ("East Side-Bonder #2", "east-side-bonder-2"),
        ("--x__y--", "x-y"),
        ("a" * 70, "a" * 63),
        ("ab-" + "c" * 59 + "-d", "ab-" + "c" * 59),
    ],
)
def test_generate_hostname(text, hostname):
    assert Node().generate_hostname(text) == hostname


@pytest.mark.parametrize("last_config_version,picked", [(None, "v2"), (1, "v1"), (2, "v2"), (3, "v2")])
def test_config_version_check_picks_the_nodes_version(last_config_version, picked, settings):
    settings.CURRENT_CONFIG_VERSION = 2
    node = make_node({"last_config_version": last_config_version})
    assert node.config_version_check(v1="v1", v2="v2") == picked
    assert node.should_do_classification_profile_update() is (picked == "v2")


def test_computed_update_is_queued_for_stored_nodes_only():
    node = make_node()
    node.computed_config_update_handler()
    node.computed_config_update_handler(None)
    Node(name="unsaved").computed_config_update_handler()
    assert list(ConfigUpdate.objects.values_list("node_id", "kind")) == [(node.pk, "computed")] * 2


@pytest.mark.parametrize(
    "last_config_version,diff_v1,diff_v2,sent",
    [(1, {"a": 1}, {"b": 2}, {"a": 1}), (2, {"a": 1}, {"b": 2}, {"b": 2}), (2, {"a": 1}, {}, None)],
)
def test_bond_update_goes_to_the_node_in_its_version(last_config_version, diff_v1, diff_v2, sent):
    node = make_node({"last_config_version": last_config_version})
    other = make_node()
    node.bond_updated_handler(other, diff_v1, diff_v2, None)
    rows = list(ConfigUpdate.objects.filter(node=node))
    if sent is None:
        assert rows == []
    else:
        (row,) = rows
        assert (row.kind, row.event, row.object_label, row.config) == (
            "bond_updated_configupdate", "updated", "ovnode.Node", sent
        )


@pytest.fixture
def authorization_receivers():
    pre_save.connect(create_node_authorization, sender=Node, dispatch_uid="test-auth-pre")
    post_save.connect(node_authorization_post_save, sender=Node, dispatch_uid="test-auth-post")
    yield
    pre_save.disconnect(sender=Node, dispatch_uid="test-auth-pre")
    post_save.disconnect(sender=Node, dispatch_uid="test-auth-post")


def test_node_gets_credentials_once(authorization_receivers, caplog):
    node = Node(name="n1")
    node.save()
    authorization = NodeAuthorization.objects.get(pk=node.authorization_id)
    assert authorization.username == "node-%d" % node.pk
    assert len(authorization.password) >= 20
    node.save()
    assert NodeAuthorization.objects.count() == 1

    node.authorization.password = "preseeded secret"
    node.authorization.save()
    stored = NodeAuthorization.objects.get(pk=node.authorization_id)
    assert stored.password == "preseeded secret"
    assert "preseeded" not in str(stored) + repr(stored)
    assert "password" not in node.get_config_dict_v2()
    assert "preseeded" not in caplog.text


def test_raw_save_creates_no_credentials(authorization_receivers):
    node = Node(name="fixture")
    node.save_base(raw=True)
    assert node.authorization_id is None and NodeAuthorization.objects.count() == 0
