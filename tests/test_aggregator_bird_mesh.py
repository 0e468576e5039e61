"""The managed-mesh chunks of the aggregator's BIRD text against stored rows:
the mesh filters, the Babel protocol of each managed-mesh space, and BIRD's
verdict on the whole text."""
import os
import sys
import tempfile
from unittest import mock

import pytest

import factories
from ovnode.models import aggregator as module

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "host"))
from birdcheck import assert_bird_accepts, bird_parse, with_include_dir  # noqa: E402

pytestmark = pytest.mark.django_db

FILTERS = (
    "\nfilter mesh_import {\n        ospf_metric1 = babel_metric;\n        bgp_path.prepend(%(asn)s);\n"
    "        bgp_path.prepend(%(asn)s);\n        accept;\n}\nfilter mesh_export {\n"
    "        if defined(ospf_metric1) then\n                if ospf_metric1 >= 90 then\n"
    "                    babel_metric = ospf_metric1 - 70;\n                else\n"
    "                    babel_metric = ospf_metric1;\n        accept;\n}\n"
)


@pytest.fixture
def rg():
    return factories.routing_group()


@pytest.fixture
def agg(rg):
    return factories.aggregator(routing_group_=rg)


def mesh_space(include=False, **plan):
    space = factories.space()
    factories.private_wan(space, **plan)
    type(space.private_wan).objects.filter(pk=space.private_wan_id).update(
        managed_mesh_include_aggregator_interfaces=include)
    return factories.model("ovcore.Space").objects.get(pk=space.pk)


@pytest.fixture
def rendered():
    """The protocol values handed to the renderer, as dictionaries."""
    values = []
    real = module.ProtocolConfiguration

    class Recorder:
        @staticmethod
        def as_bird(value):
            values.append(value)
            return real.as_bird(value)

    with mock.patch.object(module, "ProtocolConfiguration", Recorder):
        yield values


def babel_entries(value):
    return [{k: getattr(e, k, None) for k in ("interfaces", "type", "rxcost")} for e in value["babel"].interfaces]


def test_no_managed_mesh_space_yields_only_the_filters(agg):
    chunks = list(agg.get_managed_mesh_bird_configurations())
    assert chunks == [FILTERS % {"asn": 4200000000 + agg.id}]
    assert chunks[0].count("bgp_path.prepend(%d);" % (4200000000 + agg.id)) == 2


def test_a_full_space_gets_one_babel_protocol(agg, rg, rendered):
    space = mesh_space(include=True)
    second = factories.ethernet_interface(agg, space=space)
    first = factories.ethernet_interface(agg, space=space)
    factories.ethernet_interface(agg, space=factories.space())
    peer = factories.aggregator(routing_group_=rg)
    factories.bond(factories.aggregator(), space=space, current_aggregator=peer)
    factories.aggregator_protocol(factories.aggregator(), space)
    chunks = list(agg.get_managed_mesh_bird_configurations())
    assert len(chunks) == 2 and len(rendered) == 1
    value = rendered[0]
    table = "krt%d" % (8192 + space.id)
    channel = {"import": "filter", "import_filter": "mesh_import", "export": "filter",
               "export_filter": "mesh_export", "preference": 500}
    assert value["protocol_name"] == "mesh_" + space.key
    assert value["vrf"] == "vrf-" + space.key
    assert value["protocol"] == "babel"
    assert value["ipv4"] == dict(channel, table=table + "ipv4")
    assert list(value["ipv4"]) == ["import", "import_filter", "export", "export_filter", "table", "preference"]
    assert value["ipv6"] == dict(channel, table=table + "ipv6")
    assert value.get("enabled") is None
    assert babel_entries(value) == [
        {"interfaces": sorted([first.ifname, second.ifname], key=lambda n: [first.ifname, second.ifname].index(n))
         if first.id < second.id else [second.ifname, first.ifname], "type": "wired", "rxcost": 80},
        {"interfaces": ["msh-%s-int" % space.key], "type": "wired", "rxcost": None},
        {"interfaces": ["msh-%s-ext" % space.key], "type": "wireless", "rxcost": None},
    ]
    assert all(getattr(e, "port", None) is None for e in value["babel"].interfaces)
    assert chunks[1] == module.ProtocolConfiguration.as_bird(value)
    assert_bird_accepts(chunks[1], prefix=chunks[0])


# How peers are tied to the space: (own routing group, other routing group).
PEERS = {
    "nobody": lambda agg, space: None,
    "own group, current bond": lambda agg, space: factories.bond(
        factories.aggregator(), space=space, current_aggregator=factories.aggregator(routing_group_=agg.routing_group)),
    "own group, interface": lambda agg, space: factories.ethernet_interface(
        factories.aggregator(routing_group_=agg.routing_group), space=space),
    "other group, protocol": lambda agg, space: factories.aggregator_protocol(factories.aggregator(), space),
    "own group, protocol": lambda agg, space: factories.aggregator_protocol(
        factories.aggregator(routing_group_=agg.routing_group), space),
    "other group, current bond": lambda agg, space: factories.bond(
        factories.aggregator(), space=space, current_aggregator=factories.aggregator()),
    "other group, interface": lambda agg, space: factories.ethernet_interface(factories.aggregator(), space=space),
    "own group, secondary only": lambda agg, space: factories.bond(
        agg, space=space, current_aggregator=agg,
        secondary_aggregator=factories.aggregator(routing_group_=agg.routing_group)),
    "other group, primary only": lambda agg, space: factories.bond(factories.aggregator(), space=space,
                                                                   current_aggregator=agg),
    "other group, gateway only": lambda agg, space: factories.model(
        "ovcore.ManagedMeshGatewayAggregator").objects.bulk_create(
        [factories.model("ovcore.ManagedMeshGatewayAggregator")(mesh_plan=space.private_wan,
                                                                 aggregator=factories.aggregator())]),
}


@pytest.mark.parametrize("peers, include, own_interface, expected", [
    ("nobody", True, False, None),
    ("nobody", False, True, None),
    ("nobody", True, True, ["own"]),
    ("own group, current bond", False, True, ["-int"]),
    ("own group, interface", True, False, ["-int"]),
    ("other group, protocol", True, True, ["own", "-ext"]),
    ("own group, protocol", False, True, ["-int"]),
    ("other group, current bond", False, True, ["-ext"]),
    ("other group, interface", True, False, ["-ext"]),
    ("own group, secondary only", False, True, None),
    ("other group, primary only", False, True, None),
    ("other group, gateway only", False, True, None),
])
def test_babel_entries(agg, rendered, peers, include, own_interface, expected):
    space = mesh_space(include=include)
    # The aggregator is tied to the space by a protocol; it counts for nobody else.
    factories.aggregator_protocol(agg, space)
    if own_interface:
        factories.ethernet_interface(agg, space=space)
    PEERS[peers](agg, space)
    chunks = list(agg.get_managed_mesh_bird_configurations())
    if expected is None:
        assert len(chunks) == 1 and rendered == []
        return
    assert len(chunks) == 2
    kinds = [("own" if e["rxcost"] == 80 else e["interfaces"][0][-4:]) for e in babel_entries(rendered[0])]
    assert kinds == expected


def test_each_aggregator_and_space_has_its_own_peers(rg, rendered, django_assert_num_queries):
    """The peer questions of one space and aggregator are answered for it,
    whichever were asked before in the process, an aggregator without a
    routing group (as read before its save) too."""
    a, b, lone = factories.aggregator(routing_group_=rg), factories.aggregator(routing_group_=rg), factories.aggregator()
    lone.routing_group_id = None
    shared, outer = mesh_space(), mesh_space()
    for agg, space in ((a, shared), (b, shared), (lone, shared), (a, outer), (factories.aggregator(), outer)):
        factories.aggregator_protocol(agg, space)

    def peers(agg):
        rendered.clear()
        with django_assert_num_queries(1 + len(list(agg.get_managed_mesh_spaces()))):
            list(agg.get_managed_mesh_bird_configurations())
        return {v["protocol_name"][5:]: [e["interfaces"][0][-4:] for e in babel_entries(v)] for v in rendered}

    for _ in range(2):
        assert peers(a) == {shared.key: ["-int", "-ext"], outer.key: ["-ext"]}
        assert peers(b) == {shared.key: ["-int", "-ext"]}
        assert peers(lone) == {shared.key: ["-ext"]}


def test_spaces_in_order_each_with_its_own_names(agg, rendered):
    spaces = [mesh_space(), mesh_space()]
    for space in spaces:
        factories.ethernet_interface(agg, space=space)
        factories.ethernet_interface(factories.aggregator(), space=space)
    not_mesh = mesh_space(mode="unmanaged")
    factories.ethernet_interface(agg, space=not_mesh)
    factories.ethernet_interface(factories.aggregator(), space=not_mesh)
    chunks = list(agg.get_managed_mesh_bird_configurations())
    order = [s.id for s in agg.get_managed_mesh_spaces()]
    assert sorted(order) == sorted(s.id for s in spaces)
    assert len(chunks) == 3
    assert [v["protocol_name"] for v in rendered] == ["mesh_" + module.apps.get_model("ovcore.Space").objects.get(
        pk=i).key for i in order]
    assert [babel_entries(v) for v in rendered] == [
        [{"interfaces": ["msh-%s-ext" % v["vrf"][4:]], "type": "wireless", "rxcost": None}] for v in rendered]


def test_chunks_are_worked_out_as_they_are_asked_for(agg, django_assert_num_queries):
    space = mesh_space(include=True)
    factories.ethernet_interface(agg, space=space)
    chunks = agg.get_managed_mesh_bird_configurations()
    with django_assert_num_queries(0):
        next(chunks)
    # the spaces, the aggregator's interfaces there, both peer questions at once
    with django_assert_num_queries(3):
        next(chunks)
    with pytest.raises(StopIteration):
        next(chunks)


def test_a_failing_render_ends_the_sequence(agg):
    space = mesh_space(include=True)
    factories.ethernet_interface(agg, space=space)
    chunks = agg.get_managed_mesh_bird_configurations()
    next(chunks)
    with mock.patch.object(module.ProtocolConfiguration, "as_bird", side_effect=LookupError("render")):
        with pytest.raises(LookupError, match="render"):
            next(chunks)
    with pytest.raises(StopIteration):
        next(chunks)


def test_the_whole_text_with_a_mesh_is_accepted_by_bird(agg, rg):
    space = mesh_space(include=True)
    factories.ethernet_interface(agg, space=space)
    factories.ethernet_interface(factories.aggregator(routing_group_=rg), space=space)
    factories.ethernet_interface(factories.aggregator(), space=space)
    # A space this aggregator only runs a bond of now.
    only_current = mesh_space()
    factories.bond(factories.aggregator(), space=only_current, current_aggregator=agg)
    factories.ethernet_interface(factories.aggregator(), space=only_current)
    text = agg.bird_configuration
    assert "protocol babel mesh_%s" % space.key in text
    assert "protocol babel mesh_%s" % only_current.key in text
    with tempfile.TemporaryDirectory() as folder:
        accepted, message = bird_parse(with_include_dir(text, folder))
    assert accepted, "BIRD refused the text: %s\n----\n%s" % (message, text)
