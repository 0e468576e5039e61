"""Bonder.clean and the bonder's save receivers: status row, remembered DNS
servers and their synchronisation after the commit."""
from unittest import mock

import pytest
from django.core.exceptions import NON_FIELD_ERRORS, ValidationError
from django.db import transaction
from django.db.models.signals import post_save, pre_save

import factories
from framework import live_receivers
from ovnode import tasks
from ovnode.models.bonder import Bonder
from ovnode.models.node import Node

pytestmark = pytest.mark.django_db


def messages(excinfo):
    return excinfo.value.message_dict


# ---------------------------------------------------------------- clean

@pytest.fixture
def twins():
    """Two bonders of one name in one space; the second is validated."""
    space = factories.space(name="East")
    factories.bond(bonder_=factories.bonder(name="b1"), space=space)
    bond = factories.bond(bonder_=factories.bonder(name="b1"), space=space)
    return Bonder.objects.get(pk=bond.bonder_id)


HOSTNAME = "A node with the name b1 already exists in the space East."


def test_name_taken_in_the_space(twins):
    with pytest.raises(ValidationError) as e:
        twins.clean()
    assert messages(e) == {"name": [HOSTNAME]}


def test_same_name_in_another_space_is_fine():
    factories.bond(bonder_=factories.bonder(name="b1"), space=factories.space())
    bond = factories.bond(bonder_=factories.bonder(name="b1"), space=factories.space())
    Bonder.objects.get(pk=bond.bonder_id).clean()


@pytest.mark.parametrize(
    "base_error, expected",
    [
        ({"name": ["Base says no."]}, {"name": [HOSTNAME, "Base says no."]}),
        ("No at all.", {"name": [HOSTNAME], NON_FIELD_ERRORS: ["No at all."]}),
    ],
)
def test_base_errors_are_merged_after_the_name_check(twins, base_error, expected):
    with mock.patch.object(Node, "clean", side_effect=ValidationError(base_error)):
        with pytest.raises(ValidationError) as e:
            twins.clean()
    assert messages(e) == expected


def test_other_errors_of_the_base_propagate(twins):
    with mock.patch.object(Node, "clean", side_effect=RuntimeError("boom")):
        with pytest.raises(RuntimeError, match="boom"):
            twins.clean()


def test_netconsole_unset_becomes_off_even_when_validation_fails(twins):
    twins.netconsole_enabled = None
    with pytest.raises(ValidationError):
        twins.clean()
    assert twins.netconsole_enabled is False
    twins.netconsole_enabled = True
    with pytest.raises(ValidationError):
        twins.clean()
    assert twins.netconsole_enabled is True


def test_a_bonder_without_bond_is_only_checked_by_the_base():
    bonder = Bonder(name="b1")
    with mock.patch.object(Node, "conflicting_hostname") as conflicting:
        bonder.clean()
        with mock.patch.object(Node, "clean", side_effect=ValidationError({"debug": ["Bad."]})):
            with pytest.raises(ValidationError) as e:
                bonder.clean()
    assert conflicting.call_count == 0 and messages(e) == {"debug": ["Bad."]}
    assert bonder.netconsole_enabled is False


def test_full_clean_runs_the_name_check(twins):
    with pytest.raises(ValidationError) as e:
        twins.full_clean()
    assert messages(e)["name"] == [HOSTNAME]


# ---------------------------------------------------------------- receivers

def test_receiver_order():
    def names(signal):
        return [getattr(r, "__name__", "") for r in live_receivers(signal, Bonder)]

    pre = [n for n in names(pre_save) if n in {"create_node_authorization", "create_bonder_status",
                                                 "previous_dns_servers"}]
    assert pre == ["create_node_authorization", "create_bonder_status", "previous_dns_servers"]
    assert "update_salt_dns_servers" in names(post_save)


def synced():
    return [args[0] for task, args in tasks.recorded_calls("sync_salt_dns_servers")]


@pytest.fixture
def commit(django_capture_on_commit_callbacks):
    """Runs a step and then what waits for the commit of its transaction."""
    def run(step, *args, **kwargs):
        with django_capture_on_commit_callbacks(execute=True):
            return step(*args, **kwargs)

    return run


def new_bonder(commit, servers):
    """A stored bonder as loaded, as a form would change it."""
    bonder = commit(factories.bonder, dns_servers=servers)
    return Bonder.objects.get(pk=bonder.pk)


def stored_again(bonder):
    return Bonder.objects.get(pk=bonder.pk)


def save_with(bonder, servers):
    bonder.dns_servers = servers
    bonder.save()
    return bonder


@pytest.mark.parametrize(
    "before, after, syncs",
    [
        ("", "192.0.2.53", True),
        ("192.0.2.53", "192.0.2.54", True),
        ("192.0.2.53", "192.0.2.53", False),
        ("192.0.2.53", "", False),
        ("", "", False),
    ],
)
def test_changed_dns_servers_are_synchronised(commit, before, after, syncs):
    bonder = new_bonder(commit, before)
    calls = synced()
    commit(save_with, bonder, after)
    assert synced() == calls + ([[bonder.pk]] if syncs else [])


def test_a_new_bonder_with_dns_servers_is_synchronised_with_its_id(commit):
    bonder = commit(factories.bonder, dns_servers="192.0.2.53")
    assert bonder._previous_dns_servers is None
    assert synced() == [[bonder.pk]]


def test_clearing_keeps_the_remembered_value_and_a_later_value_syncs(commit):
    bonder = new_bonder(commit, "192.0.2.53")
    commit(save_with, bonder, "")
    commit(save_with, bonder, "192.0.2.53")
    # The stored row was empty before the last save, so it counts as a change.
    assert synced() == [[bonder.pk], [bonder.pk]]


def test_raw_save_looks_nothing_up_and_still_compares(commit):
    bonder = new_bonder(commit, "192.0.2.53")
    commit(bonder.save_base, raw=True)
    assert "_previous_dns_servers" not in vars(bonder)
    # Nothing was remembered, so the servers count as new.
    assert synced() == [[bonder.pk], [bonder.pk]]


def test_receivers_take_their_arguments_by_position(commit):
    from ovnode.models import bonder as bondermod

    bonder = new_bonder(commit, "192.0.2.53")
    bonder.dns_servers = "192.0.2.99"
    bondermod.previous_dns_servers(Bonder, bonder, False)
    assert bonder._previous_dns_servers == "192.0.2.53"


def test_sync_waits_for_the_commit(commit, django_capture_on_commit_callbacks):
    bonder = new_bonder(commit, "")
    with django_capture_on_commit_callbacks() as callbacks:
        save_with(bonder, "192.0.2.53")
        assert synced() == []
    assert len(callbacks) == 1 and synced() == []
    callbacks[0]()
    assert synced() == [[bonder.pk]]


def test_a_rolled_back_save_syncs_nothing(commit, django_capture_on_commit_callbacks):
    bonder = new_bonder(commit, "")
    # A recorder outside the database: the rollback cannot undo its calls.
    with mock.patch("ovnode.models.bonder.sync_salt_dns_servers") as sync:
        with django_capture_on_commit_callbacks(execute=True) as callbacks:
            with pytest.raises(RuntimeError):
                with transaction.atomic():
                    save_with(bonder, "192.0.2.53")
                    raise RuntimeError("abandon")
            save_with(stored_again(bonder), "192.0.2.54")
    assert len(callbacks) == 1
    sync.assert_called_once_with([bonder.pk])


def test_a_failing_sync_reaches_the_committer(commit):
    bonder = new_bonder(commit, "")
    with mock.patch("ovnode.models.bonder.sync_salt_dns_servers", side_effect=RuntimeError("down")):
        with pytest.raises(RuntimeError, match="down"):
            commit(save_with, bonder, "192.0.2.53")
