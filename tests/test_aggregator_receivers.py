"""The aggregator module's receivers: the status row, settings changes and
the database notification of saved and deleted aggregators, and the order
in which they are wired."""
import inspect
import select
from unittest import mock

import psycopg2
import pytest
from django.db import connection, transaction
from django.db.models.signals import post_delete, post_save, pre_save

import factories
from framework import live_receivers
from ovcore.models.ipallocation import RoutingGroupIPAllocation
from ovcore.signals import pre_delete_allocation
from ovnode.models import aggregator as module
from ovnode.models.aggregator import Aggregator, AggregatorStatus
from ovnode.models.node import create_node_authorization, node_authorization_post_save
from ovsettings.signals import settings_changed

CHANNEL = "aggregator_updated"


# ---------------------------------------------------------------- status row


@pytest.mark.django_db
def test_first_save_creates_one_shared_status_row():
    before = AggregatorStatus.objects.count()
    agg = factories.aggregator()
    assert AggregatorStatus.objects.count() == before + 1
    row = Aggregator.objects.get(pk=agg.pk)
    assert row.aggregator_status_id is not None
    assert row.node_status_id == row.aggregator_status_id
    agg.node_status_id = None
    agg.save()
    assert AggregatorStatus.objects.count() == before + 1
    assert Aggregator.objects.get(pk=agg.pk).node_status_id == row.aggregator_status_id


@pytest.mark.django_db
def test_raw_save_only_copies_the_status_id():
    agg = Aggregator.objects.get(pk=factories.aggregator().pk)
    before = AggregatorStatus.objects.count()
    agg.node_status_id = None
    agg.save_base(raw=True)
    assert agg.node_status_id == agg.aggregator_status_id
    # an instance without status row: raw data is stored as it comes
    fresh = Aggregator(name="raw", aggregator_status_id=None)
    module.create_aggregator_status(sender=Aggregator, instance=fresh, raw=True)
    assert (fresh.aggregator_status_id, fresh.node_status_id) == (None, None)
    assert AggregatorStatus.objects.count() == before


# ---------------------------------------------------------------- settings


@pytest.fixture
def updates():
    calls = []

    def handler(self, *args):
        calls.append((self.name,) + args)

    with mock.patch.object(Aggregator, "computed_config_update_handler", handler):
        yield calls


@pytest.mark.django_db
@pytest.mark.parametrize(
    "changes, passes",
    [
        ({"private_wan_encrypt_within_routing_groups": (False, True)}, 1),
        ({"private_wan_encrypt_within_routing_groups": (False, True),
          "private_wan_encrypt_between_routing_groups": (False, True)}, 1),
        ({"private_wan_mesh_port": (1, 2)}, 1),
        ({"private_wan_encrypt_between_routing_groups": (True, False), "private_wan_mesh_port": (1, 2)}, 2),
        ({"dns_servers": ("", "192.0.2.53")}, 0),
        ({}, 0),
    ],
)
def test_private_wan_settings_changes_update_every_aggregator(updates, changes, passes):
    space = factories.space()
    names = ["b", "a", "c"]
    for name in names:
        factories.aggregator(name=name, space=space)
    quiet = factories.aggregator(name="quiet", space=space)
    real = Aggregator.should_send_update
    with mock.patch.object(Aggregator, "should_send_update", lambda self: self.pk != quiet.pk and real(self)):
        settings_changed.send(sender=object, changes=changes)
    ordered = [(a.name, None) for a in Aggregator.objects.exclude(pk=quiet.pk)]
    assert updates == ordered * passes


@pytest.mark.django_db
def test_a_failing_update_stops_the_settings_pass():
    for _ in range(2):
        factories.aggregator()
    with mock.patch.object(Aggregator, "computed_config_update_handler", side_effect=RuntimeError("down")) as h:
        with pytest.raises(RuntimeError):
            settings_changed.send(sender=None, changes={"private_wan_mesh_port": (1, 2)})
    assert h.call_count == 1


# ---------------------------------------------------------------- notification


@pytest.fixture
def listener(transactional_db):
    params = connection.get_connection_params()
    listen = psycopg2.connect(**params)
    listen.set_isolation_level(psycopg2.extensions.ISOLATION_LEVEL_AUTOCOMMIT)
    with listen.cursor() as cursor:
        cursor.execute("LISTEN " + CHANNEL)

    def received(timeout=2.0):
        """Payloads that arrive until nothing more comes for a moment."""
        payloads = []
        while select.select([listen], [], [], timeout)[0]:
            listen.poll()
            payloads.extend(note.payload for note in listen.notifies)
            listen.notifies.clear()
            timeout = 0.2
        return payloads

    yield received
    listen.close()


def test_saves_and_deletes_are_announced_on_commit(listener):
    agg = factories.aggregator()
    assert listener() == ["%d created" % agg.pk]
    agg.save()
    agg.save(update_fields=["name"])
    assert listener() == ["%d updated" % agg.pk] * 2
    pk = agg.pk
    agg.delete()
    assert listener() == ["%d deleted" % pk]


def test_rolled_back_changes_are_not_announced(listener):
    agg = factories.aggregator()
    listener()
    with pytest.raises(RuntimeError):
        with transaction.atomic():
            agg.save()
            raise RuntimeError("abort")
    assert listener(timeout=0.5) == []


def test_raw_saves_are_not_announced(listener):
    agg = factories.aggregator()
    listener()
    agg.save_base(raw=True)
    assert listener(timeout=0.5) == []


@pytest.mark.django_db
def test_notification_binds_channel_and_payload():
    agg = factories.aggregator()
    executed = []

    def capture(execute, sql, params, many, context):
        executed.append((sql, params))
        return execute(sql, params, many, context)

    with connection.execute_wrapper(capture):
        module.pg_notify_aggregator(sender=Aggregator, instance=agg, created=False, raw=False, using="other",
                                    update_fields=None)
        module.pg_notify_aggregator_delete(sender=Aggregator, instance=agg)
    assert executed == [("SELECT pg_notify(%s, %s)", (CHANNEL, "%d updated" % agg.pk)),
                        ("SELECT pg_notify(%s, %s)", (CHANNEL, "%d deleted" % agg.pk))]


# ---------------------------------------------------------------- wiring


def receivers(signal, sender):
    return [r for r in live_receivers(signal, sender)]


def test_receivers_run_in_wiring_order():
    assert receivers(pre_save, Aggregator)[-2:] == [create_node_authorization, module.create_aggregator_status]
    assert receivers(post_save, Aggregator)[-2:] == [node_authorization_post_save, module.pg_notify_aggregator]
    assert receivers(post_delete, Aggregator)[-1:] == [module.pg_notify_aggregator_delete]
    # modules wired after this one may follow with their own receivers
    changed = receivers(settings_changed, None)
    first = changed.index(module.settings_changed_aggregator)
    assert changed[first:first + 2] == [module.settings_changed_aggregator, module.update_private_wan_mesh_port]
    assert Aggregator._check_gaining_routing_group_allocation in receivers(post_save, RoutingGroupIPAllocation)
    assert Aggregator._check_losing_routing_group_allocation in receivers(post_delete, RoutingGroupIPAllocation)
    assert Aggregator._check_losing_allocation in live_receivers(pre_delete_allocation, module.IPAllocation)


@pytest.mark.parametrize("name", ["create_aggregator_status", "settings_changed_aggregator",
                                  "update_private_wan_mesh_port", "pg_notify_aggregator",
                                  "pg_notify_aggregator_delete"])
def test_receivers_can_be_introspected(name):
    # the framework inspects receivers when it connects them in debug mode
    assert "kwargs" in inspect.signature(getattr(module, name)).parameters


def test_class_method_receivers_can_be_introspected():
    parameters = inspect.signature(Aggregator._check_gaining_routing_group_allocation).parameters
    assert list(parameters)[:4] == ["sender", "instance", "created", "raw"]
