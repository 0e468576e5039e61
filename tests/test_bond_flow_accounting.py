"""Flow accounting of a bond: the collector assignment edit and the agent
settings derived from the collectors, connected IPs and bonder."""
from unittest import mock

import pytest

import factories
from flowcollection.models import FlowCollector, FlowCollectorBondAssignment
from ovcore.models import bond as bondmod
from ovcore.models.bond import Bond
from ovnode.models.bonder import Bonder

pytestmark = pytest.mark.django_db


def collector(source="tunnel", address="198.51.100.1", **fields):
    return FlowCollector.objects.create(name="fc", address=address, source=source, **fields)


def fresh(bond):
    return Bond.objects.get(pk=bond.pk)


@pytest.fixture
def handler():
    with mock.patch.object(Bonder, "flow_collector_updated_handler", create=True) as recorder:
        yield recorder


def assigned(bond):
    return dict(FlowCollectorBondAssignment.objects.filter(bond=bond).values_list("flow_collector", "id"))


class TestAssignments:
    def test_the_same_collectors_in_another_order_change_nothing(self, handler, django_assert_num_queries):
        bond = factories.bond()
        x, y = collector(), collector()
        with django_assert_num_queries(0):
            bond.update_flow_collector_assignments([x, y, x], (y, x))
        assert assigned(bond) == {} and handler.call_count == 0

    def test_a_first_collector_is_assigned_and_the_bonder_told_once(self, handler):
        bond = factories.bond()
        x = collector()
        bond.update_flow_collector_assignments([], [x])
        assert list(assigned(bond)) == [x.pk]
        handler.assert_called_once_with()

    def test_added_are_created_and_dropped_deleted_kept_untouched(self, handler):
        bond = factories.bond()
        x, y, z = collector(), collector(), collector()
        for c in (x, y):
            FlowCollectorBondAssignment.objects.create(bond=bond, flow_collector=c)
        kept = assigned(bond)[y.pk]
        order = []
        real_save, real_delete = FlowCollectorBondAssignment.save, FlowCollectorBondAssignment.delete
        handler.side_effect = lambda: order.append("handler")
        with mock.patch.object(FlowCollectorBondAssignment, "save",
                               lambda self, *a, **k: order.append(("save", self.flow_collector_id))
                               or real_save(self, *a, **k)), \
             mock.patch.object(FlowCollectorBondAssignment, "delete",
                               lambda self, *a, **k: order.append(("delete", self.flow_collector_id))
                               or real_delete(self, *a, **k)):
            bond.update_flow_collector_assignments(old=[x, y], new=[y, z])
        assert order == [("save", z.pk), ("delete", x.pk), "handler"]
        assert assigned(bond) == {y.pk: kept, z.pk: assigned(bond)[z.pk]}

    def test_a_failed_edit_writes_nothing_and_tells_nobody(self, handler):
        bond = factories.bond()
        x, stale = collector(), collector()
        with pytest.raises(FlowCollectorBondAssignment.DoesNotExist):
            bond.update_flow_collector_assignments([stale], [x])
        assert assigned(bond) == {} and handler.call_count == 0

    def test_arguments_are_bound_as_declared(self, handler):
        bond = factories.bond()
        with pytest.raises(TypeError, match="missing 1 required positional argument: 'new'"):
            bond.update_flow_collector_assignments([])
        with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
            bond.update_flow_collector_assignments([], [], extra=1)


class TestAgentSettings:
    def test_without_collectors_the_agent_is_off_and_nothing_else_is_read(self, django_assert_num_queries):
        bond = fresh(factories.bond())
        with mock.patch.object(bondmod, "get_uacctd_config") as build:
            with django_assert_num_queries(1):
                assert bond.uacctd_enabled is False
            with django_assert_num_queries(1):
                assert bond.uacctd_configuration == ""
        build.assert_not_called()

    @pytest.mark.parametrize("answers, expected", [
        ([None, None], False),
        ([None, "100.64.0.2"], True),
        ([None, ""], True),  # any answer but None is a source address
    ])
    def test_enabled_when_a_collector_has_a_source_address(self, answers, expected):
        bond = factories.bond()
        for _ in answers:
            FlowCollectorBondAssignment.objects.create(bond=bond, flow_collector=collector())
        with mock.patch.object(FlowCollector, "get_source_ip", side_effect=answers) as ask:
            assert fresh(bond).uacctd_enabled is expected
        assert ask.call_args_list[0] == mock.call(bond.tunnel_subnet, None, None, None, None)

    def test_connected_addresses_are_the_first_enabled_of_each_family_by_id(self, settings):
        bond = factories.bond()
        factories.connected_ip(bond, "10.0.0.1/24", enabled=False)
        second = factories.connected_ip(bond, "10.0.1.1/24")
        factories.connected_ip(bond, "10.0.2.1/24")
        factories.connected_ip(bond, "2001:db8:0::1/64", enabled=False)
        factories.connected_ip(bond, "2001:db8:1::1/64")
        factories.node_status(bond.bonder, last_config_version=settings.CURRENT_CONFIG_VERSION)
        b = fresh(bond)
        # In whatever order the rows come, the lowest id wins.
        rows = list(b.connectedip_set.all())
        with mock.patch.object(type(b.connectedip_set), "all", return_value=list(reversed(rows))):
            assert (b.uacctd_connected_ip, b.uacctd_connected_ip6) == ("10.0.1.1", "2001:db8:1::1")
        second.enabled = False
        second.save()
        assert fresh(bond).uacctd_connected_ip == "10.0.2.1"

    @pytest.mark.parametrize("applied, offered", [(None, False), (1, False), (2, True), (3, False)])
    def test_the_ipv6_address_waits_for_the_current_configuration_version(self, settings, applied, offered):
        settings.CURRENT_CONFIG_VERSION = 2
        bond = factories.bond()
        factories.connected_ip(bond, "2001:db8:1::1/64")
        factories.node_status(bond.bonder, last_config_version=applied)
        assert fresh(bond).uacctd_connected_ip6 == ("2001:db8:1::1" if offered else None)
        assert fresh(bond).uacctd_connected_ip is None

    def test_configuration_gets_the_collectors_by_id_and_the_bonders_values(self, settings):
        settings.CURRENT_CONFIG_VERSION = 2
        bond = factories.bond(debug=True)
        bonder = bond.bonder
        bonder.openvpn_ip, bonder.openvpn_ipv6, bonder.debug = "172.16.0.5", "fd00::5", False
        bonder.save()
        factories.node_status(bonder, last_config_version=2)
        factories.connected_ip(bond, "10.0.1.1/24")
        factories.connected_ip(bond, "2001:db8:1::1/64")
        low, high = collector(), collector()
        for c in (high, low):  # assigned highest id first
            FlowCollectorBondAssignment.objects.create(bond=bond, flow_collector=c)
        with mock.patch.object(bondmod, "get_uacctd_config", return_value="agent text") as build:
            assert fresh(bond).uacctd_configuration == "agent text"
        (collectors,), keywords = build.call_args
        assert [c.pk for c in collectors] == [low.pk, high.pk]
        assert keywords == {
            "bond_id": bond.pk, "tunnel_ip": bond.tunnel_subnet, "connected_ip": "10.0.1.1",
            "connected_ip6": "2001:db8:1::1", "vpn_ip": "172.16.0.5", "vpn_ip6": "fd00::5",
            "debug": False,  # the bonder's flag, not the bond's
        }

    def test_configuration_is_the_agents_text(self):
        bond = factories.bond(tunnel_subnet="100.64.9.4")
        FlowCollectorBondAssignment.objects.create(bond=bond, flow_collector=collector())
        text = fresh(bond).uacctd_configuration
        assert "nfprobe_source_ip[collector" in text and ": 100.64.9.4\n" in text
