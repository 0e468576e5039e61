"""Maintenance operations of a bond: back to its primary aggregator, restart,
the negotiated configurations its nodes reported and its page paths."""
import logging
from unittest import mock

import pytest
from django.urls import NoReverseMatch
from django.utils import timezone

import factories
from ovcore.models import bond as bond_module
from ovcore.models.bond import Bond, BondStatus
from ovcore.signals import bond_restarted

pytestmark = pytest.mark.django_db


@pytest.fixture
def bond():
    return factories.bond()


@pytest.fixture
def info_lines(caplog):
    caplog.set_level(logging.INFO, logger=bond_module.__name__)
    return lambda: [r.getMessage() for r in caplog.records if r.name == bond_module.__name__]


class TestRestoreToPrimary:
    @pytest.mark.parametrize("failed_over", [True, False])
    def test_clears_failover_moves_back_saves_and_logs(self, bond, info_lines, failed_over):
        if failed_over:
            bond.current_aggregator = factories.aggregator()
            bond.agg_failover_datetime = timezone.now()
            bond.save()
        # The real save is a compiled method, which an autospec of it would
        # not bind to the instance; a function of the same shape does.
        def save_shape(self, *args, **kwargs):
            pass

        with mock.patch.object(Bond, "save", autospec=save_shape, side_effect=Bond.save) as save:
            assert bond.restore_to_primary_agg("ignored", force=True) is None
        save.assert_called_once_with(bond)
        stored = Bond.objects.get(pk=bond.pk)
        assert (stored.agg_failover_datetime, stored.current_aggregator_id) == (None, bond.aggregator_id)
        assert info_lines() == ["Restored bond %s to its primary aggregator." % bond.id]

    def test_failed_save_leaves_the_fields_changed_and_logs_nothing(self, bond, info_lines):
        bond.current_aggregator = other = factories.aggregator()
        bond.agg_failover_datetime = timezone.now()
        with mock.patch.object(Bond, "save", side_effect=RuntimeError("database gone")):
            with pytest.raises(RuntimeError):
                bond.restore_to_primary_agg()
        assert (bond.agg_failover_datetime, bond.current_aggregator) == (None, bond.aggregator)
        assert Bond.objects.get(pk=bond.pk).current_aggregator_id != other.pk
        assert info_lines() == []


class TestRestart:
    @pytest.fixture
    def received(self):
        calls = []

        def receiver(**kwargs):
            calls.append(kwargs)

        bond_restarted.connect(receiver)
        yield calls
        bond_restarted.disconnect(receiver)

    @pytest.mark.parametrize("args, kwargs, user", [
        ((), {}, None),
        ((), {"user": "operator"}, "operator"),
        (("extra",), {"user": "operator", "reason": "x"}, "operator"),
    ])
    def test_sends_the_signal_with_the_user_and_logs(self, bond, received, info_lines, args, kwargs, user):
        with mock.patch.object(Bond, "save") as save:
            assert bond.restart(*args, **kwargs) is None
        save.assert_not_called()
        assert [(c["sender"], c["instance"], c["user"]) for c in received] == [(Bond, bond, user)]
        assert info_lines() == ["Restarted bond %s" % bond.id]

    def test_receiver_error_propagates_without_log_line(self, bond, info_lines):
        def failing(**kwargs):
            raise RuntimeError("node unreachable")

        bond_restarted.connect(failing)
        try:
            with pytest.raises(RuntimeError):
                bond.restart()
        finally:
            bond_restarted.disconnect(failing)
        assert info_lines() == []


class TestNegotiatedConfig:
    @pytest.mark.parametrize("text, expected", [
        (None, None), ("", None), ("{}", {}), ("null", None),
        ('{"mtu": 1400, "legs": [1, 2]}', {"mtu": 1400, "legs": [1, 2]}), ("[true]", [True]), ('"x"', "x"),
    ])
    @pytest.mark.parametrize("side", ["bonder", "agg"])
    def test_decodes_the_reported_text(self, bond, side, text, expected):
        BondStatus.objects.filter(pk=bond.bond_status_id).update(**{"negotiated_config_%s" % side: text})
        bond = Bond.objects.get(pk=bond.pk)
        assert getattr(bond, "get_negotiated_config_%s" % side)() == expected

    def test_invalid_json_reaches_the_caller(self, bond):
        BondStatus.objects.filter(pk=bond.bond_status_id).update(negotiated_config_agg="{not json")
        with pytest.raises(ValueError):
            Bond.objects.get(pk=bond.pk).get_negotiated_config_agg()


class TestPagePaths:
    def test_paths_of_the_named_routes(self, bond):
        assert bond.get_absolute_url() == "/bonds/%s/" % bond.id
        assert bond.get_edit_url() == "/bonds/%s/edit/" % bond.id

    def test_route_is_reversed_with_the_id_as_text(self):
        bond = Bond(id=42)
        with mock.patch("django.urls.reverse", return_value="/x/") as reverse:
            assert bond.get_absolute_url() == "/x/"
            bond.get_edit_url()
        assert reverse.call_args_list == [
            mock.call("bond-details", args=["42"], kwargs={}), mock.call("bond-edit", args=["42"], kwargs={})]

    def test_unsaved_bond_has_no_path(self):
        with pytest.raises(NoReverseMatch):
            Bond().get_absolute_url()
