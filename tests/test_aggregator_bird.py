"""The aggregator's BIRD text: header and router id, the operator's filters
and protocols, the private-WAN chunks (kernel tables, bond sessions,
managed-mesh space protocols, private WAN router sessions), and BIRD's own
parser over the whole."""
import ipaddress
import os
import sys
import tempfile
from unittest import mock

import pytest
from django.db import connection
from django.test.utils import CaptureQueriesContext

import factories
from dynamic_routing.bird.recording import recording
from ovnode.models.aggregator import Aggregator

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "host"))
from birdcheck import bird_parse, with_include_dir  # noqa: E402

pytestmark = pytest.mark.django_db

HEADER = """
router id %s;

protocol device {
    scan time 10;
}

protocol direct {}

ipv4 table krt2000ipv4;
ipv6 table krt2000ipv6;

protocol kernel kernel_bonding_ipv4 {
    ipv4 {
        import all;
        export all;
        preference 1000;
        table krt2000ipv4;
    };
    debug off;
    scan time 10;
    learn yes;
    kernel table 2000;
}
protocol kernel kernel_bonding_ipv6 {
    ipv6 {
        import all;
        export all;
        preference 1000;
        table krt2000ipv6;
    };
    debug off;
    scan time 10;
    learn yes;
    kernel table 2000;
}

"""

PREAMBLE = """
function is_link_local() {
    return net ~ [240.0.0.0/4{4, 32}];
}

filter bgp_out {
    if is_link_local() then {
        reject;
    }
    accept;
}
filter ignore_default_unreachable {
        if krt_metric = 65535 then {
                reject;
        }
        accept;
}
"""

INCLUDE = 'include "/etc/bonding/bird/*.conf";'
MESH = "\n# managed mesh\n"


def test_fixed_texts_have_their_lengths():
    assert (len(HEADER), len(PREAMBLE)) == (567, 278)
    assert "\t" not in HEADER + PREAMBLE


def assert_bird_accepts(text):
    with tempfile.TemporaryDirectory() as folder:
        accepted, message = bird_parse(with_include_dir(text, folder))
    assert accepted, "BIRD refused the text: %s\n----\n%s" % (message, text)


@pytest.fixture
def mesh():
    """The managed-mesh chunks are another step's; a fixed chunk stands in."""
    with mock.patch.object(Aggregator, "get_managed_mesh_bird_configurations", create=True,
                           return_value=[MESH]) as producer:
        yield producer


def make_space(id, key, enabled=True, mode="with_pwan_routers"):
    space = factories.model("ovcore.Space").objects.create(id=id, name=key, key=key, parent=factories.root_space())
    # A space saved with a chosen id is taken for a stored one, which has its settings row.
    space._ensure_private_wan()
    factories.private_wan(space, enabled=enabled, mode=mode)
    return factories.model("ovcore.Space").objects.get(pk=id)


def router(agg, id, **fields):
    return factories.model("ovnode.PrivateWANRouter").objects.create(
        id=id, name="r%d" % id, routing_group=agg.routing_group, **fields)


def space_protocol(space, agg, kind, settings, table_id=12, **fields):
    row = factories.model("dynamic_routing.SpaceProtocol").objects.create(
        space=space, protocol=kind, settings=settings, table_id=table_id, **fields)
    row.routing_groups.add(agg.routing_group)
    return row


def aggregator_filter(agg, **fields):
    return factories.model("dynamic_routing.AggregatorFilter").objects.create(aggregator=agg, name="f", **fields)


def static(*networks, destination="blackhole"):
    return {"routes": [{"network": n, "destination": destination} for n in networks]}


def ospf(channel):
    return {"version": 2 if channel == 4 else 3, "channel": channel,
            "areas": [{"id": 0, "interfaces": [{"interfaces": ["eth1"]}, {"interfaces": ["eth2"], "cost": 5}]},
                      {"id": 1, "interfaces": [{"interfaces": ["eth3"]}]}]}


BABEL = {"interfaces": [{"interfaces": ["eth1"], "type": "wired"}, {"interfaces": ["eth2"], "type": "wireless"}]}


def bgp(neighbor="192.0.2.9"):
    return {"local": {"asn": 65001}, "neighbor": {"ip": neighbor, "asn": 65002}}


# ------------------------------------------------------------ worked example

# Aggregator 5 at 192.0.2.10; space 3 (key east) runs its private WAN
# through routers; bond 42 (tunnel 100.64.0.10) runs on the aggregator;
# router 9 is enabled; filter 41 and a BGP protocol 12 in space 3 on that
# space's kernel table, a static protocol 13 on table 100 (declared by
# nobody else).
WORKED = HEADER % "192.0.2.10" + """
filter aggregator_filter_41 {
    if net.type = NET_IP4 && net ~ [ 10.0.0.0/8+ ] then {
        reject;
    }
    accept;
}
""" + PREAMBLE + """ipv4 table krt8195ipv4;

protocol kernel pw_east_ipv4 {
    debug off;
    ipv4 {
        import filter ignore_default_unreachable;
        export all;
        preference 1000;
        table krt8195ipv4;
    };
    learn yes;
    scan time 10;
    kernel table 8195;
}
ipv6 table krt8195ipv6;

protocol kernel pw_east_ipv6 {
    debug off;
    ipv6 {
        import filter ignore_default_unreachable;
        export all;
        preference 1000;
        table krt8195ipv6;
    };
    learn yes;
    scan time 10;
    kernel table 8195;
}

protocol bgp bond42 {
    ipv4 {
        import all;
        export filter bgp_out;
        preference 800;
        table krt8195ipv4;
        gateway direct;
        igp table krt8195ipv4;
    };
    ipv6 {
        import all;
        export filter bgp_out;
        preference 800;
        table krt8195ipv6;
        next hop address fe80:1::a;
        next hop self;
        igp table krt8195ipv6;
    };
    local 100.64.0.11 port 1179 as 4200000005;
    neighbor 100.64.0.10 port 179 as 4210000042;
    interface "tun42";
    direct;
    connect delay time 2;
    connect retry time 10;
    error wait time 5, 30;
    hold time 10;
    startup hold time 10;
    strict bind yes;
}

protocol bgp spceast_pwr9 {
    vrf "vrf-east";
    ipv4 {
        import all;
        export filter bgp_out;
        preference 500;
        table krt8195ipv4;
        gateway direct;
        igp table krt8195ipv4;
    };
    ipv6 {
        import all;
        export filter bgp_out;
        preference 500;
        table krt8195ipv6;
        next hop address fe80:2::5:0:9;
        next hop self;
        igp table krt8195ipv6;
    };
    local 240.3.0.5 port 179 as 4200000005;
    neighbor 240.3.0.9 port 1179 as 4200000009;
    direct;
    connect delay time 2;
    connect retry time 10;
    error wait time 5, 30;
    hold time 10;
    startup hold time 10;
    strict bind yes;
}
""" + MESH + """
protocol bgp bgp_12 {
    vrf "vrf-east";
    ipv4 {
        import all;
        export filter aggregator_filter_41;
        preference 700;
        table krt8195ipv4;
    };
    ipv6 {
        import all;
        export none;
        preference 700;
        table krt8195ipv6;
    };
    local as 65001;
    neighbor 192.0.2.9 as 65002;
}
ipv6 table krt100ipv6;

protocol static static_13 {
    ipv6 {
        import all;
        export none;
        preference 700;
        table krt100ipv6;
    };
    route 2001:db8:1::/48 blackhole;
}
""" + INCLUDE


@pytest.fixture
def example():
    agg = factories.aggregator(id=5, ip="192.0.2.10")
    space = make_space(3, "east")
    bonder = factories.bonder(id=300)
    factories.bond(aggregator_=agg, bonder_=bonder, space=space, id=42, tunnel_subnet="100.64.0.10")
    router(agg, 9)
    return agg, space


def test_worked_example_exactly_and_accepted_by_bird(mesh, example):
    agg, space = example
    f = aggregator_filter(agg, id=41, terms=[{"action": "reject", "networks": ["10.0.0.0/8+"]}])
    factories.aggregator_protocol(agg, space, protocol="bgp", settings=bgp(), table_id=8195, id=12,
                                  ipv4_export="filter", ipv4_export_filter=f)
    factories.aggregator_protocol(agg, protocol="static", settings=static("2001:db8:1::/48"), id=13)

    text = Aggregator.privatewan_prefetch.get(pk=agg.pk).bird_configuration

    assert text == WORKED
    assert_bird_accepts(text)
    assert Aggregator.objects.get(pk=agg.pk).bird_configuration == text


# ------------------------------------------------------- the whole text

def test_bare_aggregator_is_header_preamble_mesh_and_include(mesh):
    agg = factories.aggregator(ip="198.51.100.7")
    text = agg.bird_configuration
    assert text == HEADER % "198.51.100.7" + PREAMBLE + MESH + INCLUDE
    assert text.splitlines()[1] == "router id 198.51.100.7;"
    assert not text.endswith("\n")
    assert_bird_accepts(text)


def test_pieces_in_order_and_unchanged(mesh):
    agg = factories.aggregator(ip="198.51.100.8")
    aggregator_filter(agg, terms=[])
    factories.aggregator_protocol(agg, protocol="static", settings=static("10.1.0.0/16"))
    mesh.return_value = iter(["M1", "M2"])
    with mock.patch.object(Aggregator, "get_private_wan_bird_configuration", return_value=iter(["P1", "P2"])), \
            mock.patch("dynamic_routing.bird.configuration.filter.Filter.as_bird", return_value="F"), \
            mock.patch("dynamic_routing.bird.configuration.protocol.Protocol.as_bird", return_value="R"):
        text = agg.bird_configuration
    assert text == HEADER % "198.51.100.8" + "F" + "P1P2" + "M1M2" + "ipv4 table krt100ipv4;\n" + "R" + INCLUDE


def test_tables_declared_by_chunks_are_not_declared_again(mesh):
    # The private-WAN chunks of space 3 declare its tables; a protocol of
    # the aggregator's own on one of them, outside the space, uses them.
    agg = factories.aggregator(id=5)
    space = make_space(3, "east")
    factories.bond(aggregator_=agg, bonder_=factories.bonder(id=300), space=space, id=42, tunnel_subnet="100.64.0.10")
    factories.aggregator_protocol(agg, protocol="bgp", settings=bgp(), table_id=8195)
    text = agg.bird_configuration
    assert [text.count("%s table krt8195%s;\n" % (f, f)) for f in ("ipv4", "ipv6")] == [1, 1]
    assert "table krt8195ipv4;\n    };\n    ipv6" in text.split("protocol bgp bgp_")[1]
    assert_bird_accepts(text)


def channel(table, import_filter=None, export_filter=None):
    return {"import": "all", "import_filter": import_filter, "export": "none", "export_filter": export_filter,
            "table": table, "preference": 700}


@pytest.mark.parametrize(
    "kind, settings, families",
    [
        ("static", static("2001:db8::/32", "2001:db8:1::/48"), ["ipv6"]),
        ("static", static("10.1.0.0/16"), ["ipv4"]),
        ("static", static(), []),
        ("ospf", ospf(4), ["ipv4"]),
        ("ospf", ospf(6), ["ipv6"]),
        ("bgp", bgp(), ["ipv4", "ipv6"]),
        ("babel", BABEL, ["ipv4", "ipv6"]),
    ],
)
def test_own_protocol_families(mesh, kind, settings, families):
    agg = factories.aggregator()
    row = factories.aggregator_protocol(agg, protocol=kind, settings=settings, table_id=100)
    with recording() as calls:
        text = agg.bird_configuration
    name, value = calls[-1]
    assert name == "AggregatorProtocol"
    assert value["protocol_name"] == "%s_%d" % (kind, row.id)
    assert [f for f in ("ipv4", "ipv6") if f in value] == families
    for family in families:
        assert list(value[family].items()) == list(channel("krt100" + family).items())
    assert "vrf" not in value and "enabled" in value  # the row's own flag, untouched
    if kind != "static" or families:
        assert_bird_accepts(text)


@pytest.mark.parametrize("enabled", [True, False])
def test_own_protocol_in_a_space(mesh, enabled):
    agg = factories.aggregator()
    space = factories.space(key="west")
    factories.private_wan(space, enabled=enabled)
    accept = aggregator_filter(agg, terms=[])
    factories.aggregator_protocol(agg, space, protocol="bgp", settings=bgp(), enabled=True,
                                  ipv6_import="filter", ipv6_import_filter=accept)
    with recording() as calls:
        text = agg.bird_configuration
    value = calls[-1][1]
    if enabled:
        assert value["vrf"] == "vrf-west" and value["enabled"] is True
    else:
        assert "vrf" not in value and value["enabled"] is False
    assert value["ipv6"]["import_filter"] == accept.bird_name and value["ipv4"]["import_filter"] is None
    assert_bird_accepts(text)


@pytest.mark.parametrize("ip", [None, "2001:db8::1", "192.0.2.1; protocol x", "192.0.2.0/24"])
def test_router_id_must_be_an_ipv4_address(mesh, ip):
    agg = factories.aggregator()
    with mock.patch.object(Aggregator, "get_bird_router_id", return_value=ip):
        with pytest.raises(ValueError, match="router id"):
            agg.bird_configuration


def test_router_id_is_the_address():
    agg = factories.aggregator(ip="192.0.2.10")
    assert str(Aggregator.objects.get(pk=agg.pk).get_bird_router_id()) == "192.0.2.10"


def test_failures_reach_the_reader(mesh):
    agg = factories.aggregator()
    mesh.side_effect = RuntimeError("mesh failed")
    with pytest.raises(RuntimeError, match="mesh failed"):
        agg.bird_configuration


def test_member_order():
    names = list(vars(Aggregator))
    start = names.index("last_heartbeat_failure")
    assert names[start + 1:start + 8] == [
        "get_bird_router_id", "get_bond_bird_configuration", "get_pwr_private_wan_bird_configuration",
        "get_private_wan_bird_configuration", "get_managed_mesh_bird_configurations", "bird_configuration",
        "wireguard_interfaces"]
    assert isinstance(vars(Aggregator)["bird_configuration"], property)


# --------------------------------------------------------- bond sessions

@pytest.fixture
def bonds():
    """Aggregator 5 and space 3 with bonds 44, 42, 43 (43 runs elsewhere)."""
    agg = factories.aggregator(id=5)
    other = factories.aggregator(id=6)
    space = make_space(3, "east")
    for bond_id, bonder_id, current in ((44, 301, agg), (42, 300, agg), (43, 302, other)):
        factories.bond(aggregator_=agg, current_aggregator=current, bonder_=factories.bonder(id=bonder_id),
                       space=space, id=bond_id, tunnel_subnet="100.64.0.%d" % ((bond_id - 37) * 2))
    return agg, space


@pytest.mark.parametrize("current, names", [
    ({42, 43, 44}, ["bond42", "bond44"]),  # 43 runs on another aggregator
    ([44], ["bond44"]),
    ((), []),
])
def test_bond_sessions_chosen_in_id_order(bonds, current, names):
    agg, space = bonds
    with recording() as calls:
        text = agg.get_bond_bird_configuration(space, current)
    assert [value["protocol_name"] for _, value in calls] == names
    assert [name for name, _ in calls] == ["AggregatorProtocol"] * len(names)
    if not names:
        assert text == ""


def test_bond_session_values(bonds):
    agg, space = bonds
    with recording() as calls:
        agg.get_bond_bird_configuration(current_bonds=[42], space=space)
    value = calls[0][1]
    family = {"import": "all", "export": "filter", "export_filter": "bgp_out"}
    assert list(value.items()) == [("protocol", "bgp"), ("protocol_name", "bond42"), ("ipv4", family),
                                   ("ipv6", family), ("bgp", value["bgp"])]
    b = value["bgp"]
    assert list(b) == ["direct", "local", "neighbor", "interface", "connect_delay_time", "connect_retry_time",
                       "error_wait_time", "hold_time", "startup_hold_time", "strict_bind", "ipv4", "ipv6"]
    assert list(b["local"].items()) == [("ip", ipaddress.IPv4Address("100.64.0.11")), ("asn", 4200000005),
                                        ("port", 1179)]
    assert list(b["neighbor"].items()) == [("ip", "100.64.0.10"), ("port", 179), ("asn", 4210000042)]
    assert (b["direct"], b["interface"], b["connect_delay_time"], b["connect_retry_time"], b["error_wait_time"],
            b["hold_time"], b["startup_hold_time"], b["strict_bind"]) == (True, "tun42", 2, 10, [5, 30], 10, 10, True)
    assert list(b["ipv4"].items()) == [
        ("gateway", "direct"), ("import", "all"), ("export", "filter"), ("export_filter", "bgp_out"),
        ("preference", 800), ("table", "krt8195ipv4"), ("igp_table", "krt8195ipv4")]
    assert list(b["ipv6"].items()) == [
        ("import", "all"), ("export", "filter"), ("export_filter", "bgp_out"), ("preference", 800),
        ("next_hop_address", "fe80:1::a"), ("next_hop_self", ""), ("table", "krt8195ipv6"),
        ("igp_table", "krt8195ipv6")]


def test_bond_sessions_read_bonds_loaded_with_the_space(bonds):
    agg, space = bonds
    space = factories.model("ovcore.Space").objects.prefetch_related("bonds").get(pk=space.pk)
    with CaptureQueriesContext(connection) as queries:
        agg.get_bond_bird_configuration(space, {42, 44})
    assert len(queries) == 0


@pytest.mark.parametrize("subnet", ["100.64.0.11", "2001:db8::"])
def test_bond_session_refuses_a_subnet_that_is_no_tunnel_start(bonds, subnet):
    agg, space = bonds
    factories.model("ovcore.Bond").objects.filter(pk=42).update(tunnel_subnet=subnet)
    with pytest.raises(ValueError, match="bond 42: not the first address"):
        agg.get_bond_bird_configuration(space, [42])


def test_bond_session_arguments_are_required(bonds):
    agg, space = bonds
    with pytest.raises(TypeError, match="current_bonds"):
        agg.get_bond_bird_configuration(space)


@pytest.mark.parametrize("read", ["BIRD text", "v2 document"])
def test_the_active_spaces_are_found_and_read_by_one_statement(bonds, read):
    """The spaces of the text are those the aggregator is active in (by a
    bond as primary or secondary, an interface or a protocol, with private
    WAN on), and the statement that finds them reads them."""
    agg, space = bonds
    by_secondary = make_space(4, "west")
    factories.bond(aggregator_=factories.aggregator(id=7), secondary_aggregator=agg, space=by_secondary,
                   bonder_=factories.bonder(id=303), id=45)
    disabled = make_space(5, "south", enabled=False)
    factories.bond(aggregator_=agg, bonder_=factories.bonder(id=304), space=disabled, id=46)
    agg = Aggregator.objects.get(pk=agg.pk)
    with CaptureQueriesContext(connection) as queries:
        text = agg.bird_configuration if read == "BIRD text" else agg.get_config_dict_v2()["aggregator"][
            "bird_configuration"]
    assert [t for t in ("krt8195", "krt8196", "krt8197") if t + "ipv4" in text] == ["krt8195", "krt8196"]
    active = [q["sql"] for q in queries.captured_queries
              if 'FROM "ovcore_space"' in q["sql"] and '"secondary_aggregator_id"' in q["sql"]]
    assert len(active) == 1 and '"ovcore_space"."name"' in active[0], active


# ------------------------------------------------------ router sessions

@pytest.fixture
def pwr_setup():
    agg = factories.aggregator(id=5)
    bonder_ids = iter(range(300, 400))

    def active(space_id, key, **plan):
        space = make_space(space_id, key, **plan)
        factories.bond(aggregator_=agg, bonder_=factories.bonder(id=next(bonder_ids)), space=space,
                       id=space_id + 100)
        return space
    return agg, active


@pytest.mark.parametrize("plan, sessions", [
    ({"mode": "with_pwan_routers"}, ["spcnorth_pwr9"]),
    ({"mode": "managed_mesh"}, []),
    ({"mode": "unmanaged"}, []),
    ({"mode": "with_pwan_routers", "enabled": False}, []),
])
def test_router_sessions_only_in_router_spaces(pwr_setup, plan, sessions):
    agg, active = pwr_setup
    active(2, "north", **plan)
    with recording() as calls:
        text = agg.get_pwr_private_wan_bird_configuration(router(agg, 9))
    assert [value["protocol_name"] for _, value in calls] == sessions
    if not sessions:
        assert text == ""


def test_router_session_values(pwr_setup):
    agg, active = pwr_setup
    active(2, "north")
    with recording() as calls:
        agg.get_pwr_private_wan_bird_configuration(pwr=router(agg, 9))
    value = calls[0][1]
    family = {"import": "all", "export": "filter", "export_filter": "bgp_out"}
    assert list(value.items()) == [("protocol", "bgp"), ("protocol_name", "spcnorth_pwr9"), ("vrf", "vrf-north"),
                                   ("ipv4", family), ("ipv6", family), ("bgp", value["bgp"])]
    b = value["bgp"]
    assert list(b) == ["direct", "local", "neighbor", "connect_delay_time", "connect_retry_time",
                       "error_wait_time", "hold_time", "startup_hold_time", "strict_bind", "ipv4", "ipv6"]
    assert list(b["local"].items()) == [("ip", ipaddress.IPv4Address("240.2.0.5")), ("port", 179),
                                        ("asn", 4200000005)]
    assert list(b["neighbor"].items()) == [("ip", ipaddress.IPv4Address("240.2.0.9")), ("port", 1179),
                                           ("asn", 4200000009)]
    assert list(b["ipv4"].items()) == [
        ("gateway", "direct"), ("import", "all"), ("export", "filter"), ("export_filter", "bgp_out"),
        ("preference", 500), ("table", "krt8194ipv4"), ("igp_table", "krt8194ipv4")]
    assert list(b["ipv6"].items()) == [
        ("import", "all"), ("export", "filter"), ("export_filter", "bgp_out"), ("preference", 500),
        ("table", "krt8194ipv6"), ("igp_table", "krt8194ipv6"),
        ("next_hop_address", ipaddress.IPv6Address("fe80:2::5:0:9")), ("next_hop_self", "")]


def test_router_session_address_carries_into_the_first_octet(pwr_setup):
    agg, active = pwr_setup
    active(256, "far")
    with recording() as calls:
        agg.get_pwr_private_wan_bird_configuration(router(agg, 1))
    bgp_ = calls[0][1]["bgp"]
    assert (str(bgp_["local"]["ip"]), str(bgp_["neighbor"]["ip"])) == ("241.0.0.5", "241.0.0.1")


# ------------------------------------------------------ private WAN chunks

@pytest.fixture
def chunk_recorders():
    """The bond and router texts are their own members'; recorders answer
    with texts naming their arguments."""
    def bonds_text(space, current_bonds):
        return "<bonds %s %s>" % (space.key, sorted(current_bonds))

    with mock.patch.object(Aggregator, "get_bond_bird_configuration", side_effect=bonds_text) as bonds_, \
            mock.patch.object(Aggregator, "get_pwr_private_wan_bird_configuration",
                              side_effect=lambda pwr: "<router %s>" % pwr.name) as routers:
        yield bonds_, routers


def test_aggregator_without_spaces_or_routers_gives_the_preamble_alone():
    agg = factories.aggregator()
    router(agg, 700, enabled=False)
    assert list(Aggregator.objects.get(pk=agg.pk).get_private_wan_bird_configuration()) == [PREAMBLE]


def kernel_text(key, space_id, family):
    table = "krt%d%s" % (8192 + space_id, family)
    return ("\nprotocol kernel pw_%s_%s {\n    debug off;\n    %s {\n        import filter ignore_default_unreachable;\n"
            "        export all;\n        preference 1000;\n        table %s;\n    };\n    learn yes;\n"
            "    scan time 10;\n    kernel table %d;\n}\n" % (key, family, family, table, 8192 + space_id))


def space_chunks(key, space_id, bonds_text):
    return ["ipv4 table krt%dipv4;\n" % (8192 + space_id), kernel_text(key, space_id, "ipv4"),
            "ipv6 table krt%dipv6;\n" % (8192 + space_id), kernel_text(key, space_id, "ipv6"), bonds_text]


@pytest.mark.parametrize("mode", ["with_pwan_routers", "unmanaged", "managed_mesh"])
def test_private_wan_space_gives_tables_kernel_protocols_and_bonds(chunk_recorders, mode):
    # In the managed mesh the aggregator has no space VLAN interface here.
    agg = factories.aggregator(id=5)
    space = make_space(7, "east", mode=mode)
    factories.bond(aggregator_=agg, bonder_=factories.bonder(id=300), space=space, id=42)
    space_protocol(space, agg, "bgp", bgp())
    chunks = list(agg.get_private_wan_bird_configuration())
    assert chunks == [PREAMBLE] + space_chunks("east", 7, "<bonds east [42]>")
    text = "".join(chunks).replace("<bonds east [42]>", "")
    assert_bird_accepts(text)


def test_kernel_protocol_values():
    agg = factories.aggregator(id=5)
    space = make_space(7, "east")
    factories.bond(aggregator_=agg, bonder_=factories.bonder(id=300), space=space, id=42)
    with recording() as calls:
        list(agg.get_private_wan_bird_configuration())
    kernels = [value for name, value in calls if value.get("protocol") == "kernel"]
    for value, family in zip(kernels, ("ipv4", "ipv6")):
        assert list(value.items()) == [
            ("protocol", "kernel"), ("protocol_name", "pw_east_" + family), ("enabled", True), ("router_id", None),
            ("debug", "off"),
            (family, {"import": "filter ignore_default_unreachable", "export": "all", "preference": 1000,
                      "table": "krt8199" + family}),
            ("kernel", {"learn": True, "scan_time": 10, "kernel_table": 8199})]
        assert list(value[family]) == ["import", "export", "preference", "table"]
    assert len(kernels) == 2


def test_disabled_routers_are_left_out_archived_ones_are_not(chunk_recorders):
    agg = factories.aggregator(id=5)
    space = make_space(7, "east")
    factories.bond(aggregator_=agg, bonder_=factories.bonder(id=300), space=space, id=42)
    router(agg, 9, enabled=False)
    router(agg, 10, archived=True)
    chunks = list(agg.get_private_wan_bird_configuration())
    assert chunks[-1] == "<router r10>" and "<router r9>" not in chunks


@pytest.fixture
def mesh_space():
    """Managed-mesh space 1 (key east) where aggregator 5 has a space VLAN
    interface with an IPv4 address only."""
    agg = factories.aggregator(id=5)
    space = make_space(7, "east", mode="managed_mesh")
    iface = factories.space_vlan_interface(agg, space, space_ipv4_address="240.1.0.1/24")
    factories.bond(aggregator_=agg, bonder_=factories.bonder(id=300), space=space, id=42)
    return agg, space, iface


def test_managed_mesh_space_protocols(chunk_recorders, mesh_space):
    agg, space, iface = mesh_space
    f = factories.model("dynamic_routing.SpaceFilter").objects.create(
        space=space, name="f", terms=[{"action": "reject", "networks": ["10.0.0.0/8+"]}])
    rows = [
        space_protocol(space, agg, "bgp", bgp("2001:db8::9"), table_id=8199),  # no IPv6 address: left out
        space_protocol(space, agg, "bgp", bgp("240.1.0.9"), enabled=False, ipv4_export="filter",
                       ipv4_export_filter=f),
        space_protocol(space, agg, "static", static("10.9.0.0/16", "10.8.0.0/16", destination="interface")),
        space_protocol(space, agg, "static", static()),
        space_protocol(space, agg, "ospf", ospf(6)),
        space_protocol(space, agg, "babel", BABEL, table_id=8199),
    ]
    with recording() as calls:
        chunks = list(Aggregator.privatewan_prefetch.get(pk=agg.pk).get_private_wan_bird_configuration())
    values = {value["protocol_name"]: value for name, value in calls if name == "dict" and "space" in value}
    assert [name for name, _ in calls] == ["dict", "dict", "SpaceFilter"] + ["dict"] * 5
    ifname = iface.ifname
    names = ["space_east_%d" % row.id for row in rows]
    assert list(values) == names[1:]
    assert all(v["vrf"] == "vrf-east" for v in values.values())

    peer = values[names[1]]
    assert str(peer["bgp"]["local"]["ip"]) == "240.1.0.1"
    assert list(peer["ipv4"].items()) == [("import", "all"), ("import_filter", None), ("export", "filter"),
                                          ("export_filter", f.bird_name), ("table", "krt12ipv4"),
                                          ("preference", 700)]
    assert peer["ipv6"]["table"] == "krt12ipv6"
    assert [r["interface"] for r in values[names[2]]["static"]["routes"]] == [ifname, ifname]
    assert ("ipv4" in values[names[2]], "ipv6" in values[names[2]]) == (True, False)
    assert not {"ipv4", "ipv6"} & set(values[names[3]])
    ospf_value = values[names[4]]
    assert ("ipv4" in ospf_value, ospf_value["ipv6"]["table"]) == (False, "krt12ipv6")
    assert [[e["interfaces"] for e in a["interfaces"]] for a in ospf_value["ospf"]["areas"]] == [[[ifname], [ifname]],
                                                                                       [[ifname]]]
    assert [e["interfaces"] for e in values[names[5]]["babel"]["interfaces"]] == [[ifname], [ifname]]

    text = "".join(c for c in chunks if not c.startswith("<"))
    assert text.count("ipv4 table krt12ipv4;") == 1
    assert_bird_accepts(text)


def test_space_vlan_interfaces_are_read_once_for_all_managed_mesh_spaces(chunk_recorders):
    agg = factories.aggregator()
    for n in range(3):
        space = make_space(7 + n, "mesh%d" % n, mode="managed_mesh")
        factories.bond(aggregator_=agg, bonder_=factories.bonder(), space=space, id=42 + n)
        factories.space_vlan_interface(agg, space, space_ipv4_address="240.1.%d.1/24" % n)
        space_protocol(space, agg, "bgp", bgp("240.1.%d.9" % n))
    with CaptureQueriesContext(connection) as seen, recording() as calls:
        list(Aggregator.objects.get(pk=agg.pk).get_private_wan_bird_configuration())
    assert len([v for _, v in calls if v.get("protocol") == "bgp"]) == 3
    assert len([q for q in seen if 'FROM "ovcore_spacevlaninterface"' in q["sql"]
                or 'INNER JOIN "ovcore_spacevlaninterface"' in q["sql"]]) == 1


def test_unknown_kind_gets_name_and_vrf_only(chunk_recorders, mesh_space):
    agg, space, _ = mesh_space
    space_protocol(space, agg, "rip", {})
    seen = []
    with mock.patch("dynamic_routing.bird.configuration.protocol.Protocol.as_bird",
                    side_effect=lambda value: seen.append(value) or "X"):
        list(agg.get_private_wan_bird_configuration())
    value = seen[-1]
    assert {k: value[k] for k in ("protocol_name", "vrf")} == {"protocol_name": "space_east_%d" % (
        factories.model("dynamic_routing.SpaceProtocol").objects.get().id), "vrf": "vrf-east"}
    assert not {"ipv4", "ipv6"} & set(value)


def test_protocols_of_other_routing_groups_are_left_out(chunk_recorders, mesh_space):
    agg, space, _ = mesh_space
    row = factories.model("dynamic_routing.SpaceProtocol").objects.create(
        space=space, protocol="bgp", settings=bgp("240.1.0.9"), table_id=12)
    row.routing_groups.add(factories.routing_group())
    with recording() as calls:
        list(agg.get_private_wan_bird_configuration())
    assert not [v for _, v in calls if v.get("protocol") == "bgp"]


@pytest.mark.parametrize("assignments, groups, expected", [
    (0, "own", 0),
    (1, "own", 1),
    (2, "own", 1),
    (2, "own+other", 1),
    (1, "other", 0),
])
def test_space_protocols_of_the_routing_group_with_an_assignment_each_once(chunk_recorders, assignments, groups,
                                                                          expected):
    agg = factories.aggregator()
    space = make_space(7, "east", mode="managed_mesh")
    factories.bond(aggregator_=agg, bonder_=factories.bonder(), space=space, id=42)
    for n in range(assignments):
        factories.space_vlan_interface(agg, space if n == 0 else make_space(8 + n, "west%d" % n),
                                       space_ipv4_address="240.1.%d.1/24" % n)
    other = factories.routing_group()
    factories.space_vlan_interface(factories.aggregator(routing_group_=other), space)
    row = factories.model("dynamic_routing.SpaceProtocol").objects.create(
        space=space, protocol="bgp", settings=bgp("240.1.0.9"), table_id=12)
    row.routing_groups.add(*{"own": [agg.routing_group], "own+other": [agg.routing_group, other],
                             "other": [other]}[groups])
    with recording() as calls:
        list(agg.get_private_wan_bird_configuration())
    assert len([v for _, v in calls if v.get("protocol") == "bgp"]) == expected


def test_two_spaces_then_routers_in_order(chunk_recorders):
    agg = factories.aggregator(id=5)
    spaces = [make_space(7, "east"), make_space(8, "west")]
    for n, space in enumerate(spaces):
        factories.bond(aggregator_=agg, bonder_=factories.bonder(id=300 + n), space=space, id=42 + n)
    router(agg, 9)
    chunks = list(agg.get_private_wan_bird_configuration())
    assert chunks == ([PREAMBLE] + space_chunks("east", 7, "<bonds east [42, 43]>")
                      + space_chunks("west", 8, "<bonds west [42, 43]>") + ["<router r9>"])


def test_chunks_are_worked_out_as_read(chunk_recorders):
    bonds_, routers = chunk_recorders
    agg = factories.aggregator(id=5)
    space = make_space(7, "east")
    factories.bond(aggregator_=agg, bonder_=factories.bonder(id=300), space=space, id=42)
    agg = Aggregator.objects.get(pk=agg.pk)
    with CaptureQueriesContext(connection) as queries:
        chunks = agg.get_private_wan_bird_configuration()
        assert len(queries) == 0
        assert next(chunks) == PREAMBLE
        assert len(queries) == 0
        assert next(chunks) == "ipv4 table krt8199ipv4;\n"
        loaded = len(queries)
        for _ in range(3):
            next(chunks)
        assert len(queries) == loaded and not bonds_.called
        assert next(chunks) == "<bonds east [42]>"
    assert list(chunks) == [] and not routers.called


def test_a_failing_chunk_ends_the_sequence(chunk_recorders):
    bonds_, _ = chunk_recorders
    agg = factories.aggregator(id=5)
    space = make_space(7, "east")
    factories.bond(aggregator_=agg, bonder_=factories.bonder(id=300), space=space, id=42)
    bonds_.side_effect = RuntimeError("no bonds")
    chunks = agg.get_private_wan_bird_configuration()
    got = [next(chunks) for _ in range(5)]
    with pytest.raises(RuntimeError, match="no bonds"):
        next(chunks)
    assert got[0] == PREAMBLE and list(chunks) == []


def test_whole_text_with_a_managed_mesh_space_is_accepted_by_bird(mesh, mesh_space):
    agg, space, _ = mesh_space
    space_protocol(space, agg, "bgp", bgp("240.1.0.9"))
    space_protocol(space, agg, "static", static("10.9.0.0/16", destination="interface"), table_id=8199)
    factories.aggregator_protocol(agg, space, protocol="static", settings=static("10.1.0.0/16"), table_id=12)
    text = agg.bird_configuration
    assert text.count("ipv4 table krt12ipv4;") == 1
    assert_bird_accepts(text)


def test_bgp_neighbour_given_as_a_range_takes_the_ranges_family(chunk_recorders, mesh_space):
    agg, space, _ = mesh_space
    space_protocol(space, agg, "bgp", {"local": {"asn": 65001}, "neighbor": {"range": "240.1.0.0/24", "asn": 65002}})
    with recording() as calls:
        chunks = list(agg.get_private_wan_bird_configuration())
    assert str(calls[-1][1]["bgp"]["local"]["ip"]) == "240.1.0.1"
    assert_bird_accepts("".join(c for c in chunks if not c.startswith("<")))


@pytest.mark.parametrize("per_space", [1, 3])
def test_queries_do_not_grow_with_protocols_or_filters(chunk_recorders, mesh_space, per_space):
    agg, space, _ = mesh_space
    f = factories.model("dynamic_routing.SpaceFilter").objects.create(space=space, name="f", terms=[])
    for _ in range(per_space):
        factories.model("dynamic_routing.SpaceFilter").objects.create(space=space, name="g", terms=[])
        space_protocol(space, agg, "bgp", bgp("240.1.0.9"), ipv4_import="filter", ipv4_import_filter=f)
    agg = Aggregator.privatewan_prefetch.get(pk=agg.pk)
    with CaptureQueriesContext(connection) as queries:
        list(agg.get_private_wan_bird_configuration())
    # the active spaces, their protocols with filters, filters, bonds
    assert len(queries) <= 5, [q["sql"] for q in queries.captured_queries]


# ------------------------------------------------------- whole texts pinned


# The text of the aggregator below, its space VLAN interface's name written @IFNAME@.
RICH = HEADER % "192.0.2.10" + """
filter aggregator_filter_41 {
    if net.type = NET_IP4 && net ~ [ 10.0.0.0/8+ ] then {
        reject;
    }
    accept;
}

function is_link_local() {
    return net ~ [240.0.0.0/4{4, 32}];
}

filter bgp_out {
    if is_link_local() then {
        reject;
    }
    accept;
}
filter ignore_default_unreachable {
        if krt_metric = 65535 then {
                reject;
        }
        accept;
}
ipv4 table krt8195ipv4;

protocol kernel pw_east_ipv4 {
    debug off;
    ipv4 {
        import filter ignore_default_unreachable;
        export all;
        preference 1000;
        table krt8195ipv4;
    };
    learn yes;
    scan time 10;
    kernel table 8195;
}
ipv6 table krt8195ipv6;

protocol kernel pw_east_ipv6 {
    debug off;
    ipv6 {
        import filter ignore_default_unreachable;
        export all;
        preference 1000;
        table krt8195ipv6;
    };
    learn yes;
    scan time 10;
    kernel table 8195;
}

protocol bgp bond42 {
    ipv4 {
        import all;
        export filter bgp_out;
        preference 800;
        table krt8195ipv4;
        gateway direct;
        igp table krt8195ipv4;
    };
    ipv6 {
        import all;
        export filter bgp_out;
        preference 800;
        table krt8195ipv6;
        next hop address fe80:1::a;
        next hop self;
        igp table krt8195ipv6;
    };
    local 100.64.0.11 port 1179 as 4200000005;
    neighbor 100.64.0.10 port 179 as 4210000042;
    interface "tun42";
    direct;
    connect delay time 2;
    connect retry time 10;
    error wait time 5, 30;
    hold time 10;
    startup hold time 10;
    strict bind yes;
}
ipv4 table krt8199ipv4;

protocol kernel pw_north_ipv4 {
    debug off;
    ipv4 {
        import filter ignore_default_unreachable;
        export all;
        preference 1000;
        table krt8199ipv4;
    };
    learn yes;
    scan time 10;
    kernel table 8199;
}
ipv6 table krt8199ipv6;

protocol kernel pw_north_ipv6 {
    debug off;
    ipv6 {
        import filter ignore_default_unreachable;
        export all;
        preference 1000;
        table krt8199ipv6;
    };
    learn yes;
    scan time 10;
    kernel table 8199;
}

filter space_filter_61 {
    if net.type = NET_IP4 && net ~ [ 10.0.0.0/8+ ] then {
        reject;
    }
    accept;
}

protocol bgp space_north_71 {
    vrf "vrf-north";
    ipv4 {
        import all;
        export none;
        preference 700;
        table krt8199ipv4;
    };
    ipv6 {
        import all;
        export none;
        preference 700;
        table krt8199ipv6;
    };
    local 240.1.0.1 as 65001;
    neighbor 240.1.0.9 as 65002;
}
ipv6 table krt300ipv6;

protocol bgp space_north_72 {
    vrf "vrf-north";
    ipv4 {
        import all;
        export none;
        preference 700;
        table krt8199ipv4;
    };
    ipv6 {
        import all;
        export none;
        preference 700;
        table krt300ipv6;
    };
    local fd00:1::1 as 65001;
    neighbor fd00:1::9 as 65002;
}
ipv4 table krt12ipv4;

protocol static space_north_73 {
    vrf "vrf-north";
    ipv4 {
        import all;
        export none;
        preference 700;
        table krt12ipv4;
    };
    route 10.9.0.0/16 via "@IFNAME@";
}
ipv6 table krt12ipv6;

protocol babel space_north_74 {
    vrf "vrf-north";
    ipv4 {
        import all;
        export none;
        preference 700;
        table krt12ipv4;
    };
    ipv6 {
        import all;
        export none;
        preference 700;
        table krt12ipv6;
    };
    interface "@IFNAME@" {
        type wired;
    };
    interface "@IFNAME@" {
        type wireless;
    };
}

protocol bgp spceast_pwr9 {
    vrf "vrf-east";
    ipv4 {
        import all;
        export filter bgp_out;
        preference 500;
        table krt8195ipv4;
        gateway direct;
        igp table krt8195ipv4;
    };
    ipv6 {
        import all;
        export filter bgp_out;
        preference 500;
        table krt8195ipv6;
        next hop address fe80:2::5:0:9;
        next hop self;
        igp table krt8195ipv6;
    };
    local 240.3.0.5 port 179 as 4200000005;
    neighbor 240.3.0.9 port 1179 as 4200000009;
    direct;
    connect delay time 2;
    connect retry time 10;
    error wait time 5, 30;
    hold time 10;
    startup hold time 10;
    strict bind yes;
}

filter mesh_import {
        ospf_metric1 = babel_metric;
        bgp_path.prepend(4200000005);
        bgp_path.prepend(4200000005);
        accept;
}
filter mesh_export {
        if defined(ospf_metric1) then
                if ospf_metric1 >= 90 then
                    babel_metric = ospf_metric1 - 70;
                else
                    babel_metric = ospf_metric1;
        accept;
}

protocol babel mesh_north {
    vrf "vrf-north";
    ipv4 {
        import filter mesh_import;
        export filter mesh_export;
        preference 500;
        table krt8199ipv4;
    };
    ipv6 {
        import filter mesh_import;
        export filter mesh_export;
        preference 500;
        table krt8199ipv6;
    };
    interface "msh-north-int" {
        type wired;
    };
    interface "msh-north-ext" {
        type wireless;
    };
}
ipv4 table krt8201ipv4;
ipv6 table krt8201ipv6;

protocol babel mesh_south {
    vrf "vrf-south";
    ipv4 {
        import filter mesh_import;
        export filter mesh_export;
        preference 500;
        table krt8201ipv4;
    };
    ipv6 {
        import filter mesh_import;
        export filter mesh_export;
        preference 500;
        table krt8201ipv6;
    };
    interface "msh-south-ext" {
        type wireless;
    };
}

protocol bgp bgp_11 {
    vrf "vrf-east";
    ipv4 {
        import all;
        export filter aggregator_filter_41;
        preference 700;
        table krt8195ipv4;
    };
    ipv6 {
        import all;
        export none;
        preference 700;
        table krt8195ipv6;
    };
    local as 65001;
    neighbor 192.0.2.9 as 65002;
}
ipv4 table krt8196ipv4;

protocol static static_12 {
    disabled yes;
    ipv4 {
        import all;
        export none;
        preference 700;
        table krt8196ipv4;
    };
    route 10.4.0.0/16 blackhole;
}
ipv6 table krt100ipv6;

protocol static static_13 {
    ipv6 {
        import all;
        export none;
        preference 700;
        table krt100ipv6;
    };
    route 2001:db8:1::/48 blackhole;
}

protocol static static_14 {
    ipv6 {
        import all;
        export none;
        preference 700;
        table krt100ipv6;
    };
    route 2001:db8:2::/48 blackhole;
}
ipv6 table krt101ipv6;

protocol ospf v3 ospf_15 {
    ipv6 {
        import all;
        export none;
        preference 700;
        table krt101ipv6;
    };
    area 0 {
        interface "eth1";
        interface "eth2" {
            cost 5;
        };
    };
    area 1 {
        interface "eth3";
    };
}

protocol bgp bgp_16 {
    vrf "vrf-north";
    ipv4 {
        import all;
        export none;
        preference 700;
        table krt8199ipv4;
    };
    ipv6 {
        import all;
        export none;
        preference 700;
        table krt8199ipv6;
    };
    local as 65001;
    neighbor 192.0.2.9 as 65002;
}
""" + INCLUDE

@pytest.fixture
def rich():
    """Aggregator 5 in every part of the text at once: space 3 (east) with a
    bond, a router and protocols of the aggregator's own; space 4 (west)
    whose private WAN is off; managed-mesh space 7 (north) on its space
    VLAN interface, with filters and protocols of the space, one of them on
    a table its BGP settings name; managed-mesh space 9 (south) where it
    only runs another aggregator's bond; protocols on kernel tables of
    their own, two of them on the same one."""
    rg = factories.routing_group(name="rich")
    agg = factories.aggregator(id=5, ip="192.0.2.10", routing_group_=rg)
    east, west = make_space(3, "east"), make_space(4, "west", enabled=False)
    north, south = make_space(7, "north", mode="managed_mesh"), make_space(9, "south", mode="managed_mesh")
    bonder = factories.bonder(id=300)
    factories.bond(aggregator_=agg, bonder_=bonder, space=east, id=42, tunnel_subnet="100.64.0.10")
    router(agg, 9)
    iface = factories.space_vlan_interface(agg, north, space_ipv4_address="240.1.0.1/24",
                                           space_ipv6_address="fd00:1::1/64")
    partner = factories.aggregator(id=6, ip="192.0.2.11", routing_group_=rg)
    factories.ethernet_interface(partner, ifname="eth60", space=north)
    stranger = factories.aggregator(id=8, ip="192.0.2.12")
    factories.ethernet_interface(stranger, ifname="eth80", space=north)
    factories.ethernet_interface(stranger, ifname="eth81", space=south)
    factories.bond(aggregator_=stranger, bonder_=factories.bonder(id=301), space=south, id=43,
                   tunnel_subnet="100.64.0.12", current_aggregator=agg)
    factories.model("dynamic_routing.SpaceFilter").objects.create(
        id=61, space=north, name="f", terms=[{"action": "reject", "networks": ["10.0.0.0/8+"]}])
    space_protocol(north, agg, "bgp", bgp("240.1.0.9"), table_id=8199, id=71)
    space_protocol(north, agg, "bgp", dict(bgp("fd00:1::9"), ipv6={"table": "krt300ipv6"}), table_id=8199, id=72)
    space_protocol(north, agg, "static", static("10.9.0.0/16", destination="interface"), table_id=12, id=73)
    space_protocol(north, agg, "babel", BABEL, table_id=12, id=74)
    f = aggregator_filter(agg, id=41, terms=[{"action": "reject", "networks": ["10.0.0.0/8+"]}])
    factories.aggregator_protocol(agg, east, protocol="bgp", settings=bgp(), table_id=8195, id=11,
                                  ipv4_export="filter", ipv4_export_filter=f)
    factories.aggregator_protocol(agg, west, protocol="static", settings=static("10.4.0.0/16"), table_id=8196, id=12)
    factories.aggregator_protocol(agg, protocol="static", settings=static("2001:db8:1::/48"), id=13)
    factories.aggregator_protocol(agg, protocol="static", settings=static("2001:db8:2::/48"), id=14)
    factories.aggregator_protocol(agg, protocol="ospf", settings=ospf(6), table_id=101, id=15)
    factories.aggregator_protocol(agg, north, protocol="bgp", settings=bgp(), table_id=8199, id=16)
    return agg, iface


def test_rich_text_exactly_and_accepted_by_bird(rich):
    agg, iface = rich
    text = Aggregator.privatewan_prefetch.get(pk=agg.pk).bird_configuration
    assert text == RICH.replace("@IFNAME@", iface.ifname)
    assert_bird_accepts(text)
