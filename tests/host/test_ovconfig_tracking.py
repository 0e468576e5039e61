"""Configuration baselines, change sets and the configuration-update signals."""
import pytest
from django.dispatch import Signal

from ovconfig import signals
from ovconfig.models import ConfigBaseline, ConfigUpdate
from ovcore.models.routinggroup import RoutingGroup
from ovnode.models.node import Node
from ovnode.models.privatewanrouter import PrivateWANRouter

pytestmark = pytest.mark.django_db


@pytest.fixture
def router():
    group = RoutingGroup.objects.create(name="rg1")
    return PrivateWANRouter.objects.create(name="pwr1", routing_group=group, ip="10.0.0.1")


def test_without_baseline_every_value_is_a_change(router):
    assert router.get_config_changes_v1() == {
        "ip": "10.0.0.1", "ipv6": None, "routing_group": router.routing_group_id, "enabled": True
    }


def test_changes_are_measured_against_the_stored_baseline(router):
    router.save_new_configuration()
    assert router.get_config_changes_v1() == {} and router.get_config_changes_v2() == {}

    other = RoutingGroup.objects.create(name="rg2")
    router.ip = "10.0.0.2"
    router.routing_group = other
    router.name = "renamed"  # not a tracked name
    assert router.get_config_changes_v1() == {"ip": "10.0.0.2", "routing_group": other.pk}

    # the baseline lives in the database, not on the object
    fresh = PrivateWANRouter.objects.get(pk=router.pk)
    assert fresh.get_config_changes_v1() == {}
    # a new baseline of unsaved values: the stored row now differs from it
    router.save_new_configuration()
    first_group = fresh.routing_group_id
    assert fresh.get_config_changes_v1() == {"ip": "10.0.0.1", "routing_group": first_group}
    assert ConfigBaseline.objects.count() == 1


def test_version_2_also_tracks_its_own_names(router, monkeypatch):
    monkeypatch.setattr(PrivateWANRouter, "config_update_fields_v2", ("label",), raising=False)
    monkeypatch.setattr(PrivateWANRouter, "label", property(lambda self: "<%s>" % self.name), raising=False)
    router.save_new_configuration()
    router.name = "pwr9"
    router.enabled = False
    assert router.get_config_changes_v1() == {"enabled": False}
    assert router.get_config_changes_v2() == {"enabled": False, "label": "<pwr9>"}


def test_relations_are_filed_under_their_plural_name(router, monkeypatch):
    monkeypatch.setattr(PrivateWANRouter, "config_update_fields", ("config_updates",))
    router.save_new_configuration()
    assert router.get_config_changes_v1() == {}
    row = ConfigUpdate.record(router, "computed")
    assert router.get_config_changes_v1() == {"config_updates": [row.pk]}
    assert router.get_config_dict_v1()["config_updates"] == [row.pk]

    seen = []

    def narrowed(self, field):
        seen.append(field.name)
        return ConfigUpdate.objects.none()

    monkeypatch.setattr(PrivateWANRouter, "update_config_dict_get_queryset", narrowed)
    assert router.get_config_dict_v2(expand_related=False)["config_updates"] == []
    assert seen == ["config_updates"]


def test_delete_takes_the_user_and_the_baseline_with_it(router):
    router.save_new_configuration()
    router.delete(user="operator")
    assert router._user == "operator"
    assert not PrivateWANRouter.objects.exists() and not ConfigBaseline.objects.exists()


def test_get_user_takes_the_keyword_out():
    node = Node()
    kwargs = {"user": "u1", "using": "default"}
    assert node.get_user(kwargs) == "u1" and kwargs == {"using": "default"}
    node._user = "u2"
    assert node.get_user({}) == "u2"


def test_every_configupdate_signal_is_a_signal():
    assert len(signals.CONFIGUPDATE_SIGNALS) == 24
    assert all(isinstance(s, Signal) for s in signals.CONFIGUPDATE_SIGNALS.values())


@pytest.mark.parametrize(
    "name,keyword,config",
    [
        ("bond_created_configupdate", "created", {"id": 1, "legs": [{"id": 2}]}),
        ("bond_deleted_configupdate", "deleted", None),
        ("space_removed_configupdate", "removed", None),
        ("interface_updated_configupdate", "updated", {"ifname": "eth0"}),
    ],
)
def test_sent_updates_become_rows_of_the_node(router, name, keyword, config):
    kwargs = {keyword: router.routing_group, "user": None}
    if config is not None:
        kwargs["config"] = config
    getattr(signals, name).send(sender=router, **kwargs)
    row = ConfigUpdate.objects.get()
    assert (row.node_id, row.kind, row.event, row.object_label, row.object_id, row.config) == (
        router.pk, name, keyword, "ovcore.RoutingGroup", str(router.routing_group_id), config
    )


def test_a_stored_baseline_is_each_versions_tracked_config():
    """The baseline holds exactly what each version's tracked configuration
    reads, for a bond with legs, connected IPs and routes, the relations read
    together once for both; storing it again replaces the one row."""
    from django.db import connection
    from django.test.utils import CaptureQueriesContext

    import factories
    from ovcore.models.bond import Bond

    bond = factories.bond()
    factories.interface_leg(bond, addressings=("dhcp", "static"))
    factories.connected_ip(bond)
    factories.route(bond)
    bond = Bond.objects.get(pk=bond.pk)
    bond.save_new_configuration()
    row = ConfigBaseline.objects.get()
    assert (row.config_v1, row.config_v2) == (bond.get_tracked_config(1), bond.get_tracked_config(2))
    assert row.config_v1 and set(row.config_v1) < set(row.config_v2)

    bond.note = "changed"  # untracked
    factories.route(bond)
    first_stored = row.stored
    with CaptureQueriesContext(connection) as queries:
        bond.save_new_configuration()
    # The bond's connected IPs, NAT IPs and routes: one statement for both versions.
    relations = [q["sql"] for q in queries if '"ovcore_route"' in q["sql"]]
    assert len(relations) == 1 and '"ovcore_connectedip"' in relations[0] and '"ovcore_cpenatip"' in relations[0]
    row = ConfigBaseline.objects.get()
    assert (row.config_v1, row.config_v2) == (bond.get_tracked_config(1), bond.get_tracked_config(2))
    assert len(row.config_v2["routes"]) == 2 and row.stored > first_stored
    assert bond.get_config_changes_v1() == {} and bond.get_config_changes_v2() == {}


def test_tracked_relations_read_together_keep_their_rows_order_and_loaded_rows():
    """The ids of the tracked relations, read in one statement, are what
    iterating each relation gives, in its order; a relation the caller loaded
    is taken as loaded."""
    from django.db import connection
    from django.db.models import prefetch_related_objects
    from django.test.utils import CaptureQueriesContext

    import factories
    from ovcore.models.bond import Bond

    bond = factories.bond()
    for _ in range(3):
        factories.connected_ip(bond)
        factories.route(bond)
    bond = Bond.objects.get(pk=bond.pk)
    one_by_one = {name: list(getattr(bond, name + "_set").values_list("pk", flat=True))
                  for name in ("connectedip", "cpenatip", "route")}
    tracked = bond.get_tracked_config(2)
    assert [tracked[key] for key in ("connected_ips", "cpe_nat_ips", "routes")] == [
        one_by_one["connectedip"], one_by_one["cpenatip"], one_by_one["route"]]
    assert len(tracked["routes"]) == 3 and tracked["routes"] == sorted(tracked["routes"])

    prefetch_related_objects([bond], "route_set")
    factories.route(bond)  # not in the loaded rows
    with CaptureQueriesContext(connection) as queries:
        assert bond.get_tracked_config(2)["routes"] == one_by_one["route"]
    assert not any('"ovcore_route"' in q["sql"] for q in queries)
