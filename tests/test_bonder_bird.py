"""The bonder's BIRD text: fixed header and blocks, the private-WAN session
to the current aggregator, the operator's filters and protocols, and BIRD's
own parser over the whole."""
import ipaddress
import os
import sys
import tempfile
from unittest import mock

import pytest

import factories
from dynamic_routing.bird.recording import recording
from ovcore.models.bond import Bond
from ovnode.models.bonder import Bonder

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

PRIVATE_WAN_PREAMBLE = """
function is_link_local() {
    return net ~ [240.0.0.0/4{4, 32}];
}

filter bgp_out {
    if is_link_local() then {
        reject;
    }
    accept;
}

ipv4 table krt8192ipv4;
ipv6 table krt8192ipv6;
"""

TUNNEL_BYPASS = """
ipv4 table krt5000ipv4;
protocol kernel kernel_tunnel_bypass {
    ipv4 {
        table krt5000ipv4;
        import none;
        export all;
    };
    kernel table 5000;
}
filter exclude_default {
    if net = 0.0.0.0/0 then {
        reject;
    }
    accept;
}
protocol pipe pipe_bonding_tunnel_bypass {
    table krt2000ipv4;
    peer table krt5000ipv4;
    import none;
    export filter exclude_default;
}
"""

PRIVATE_WAN_TUNNEL_BYPASS = """
protocol pipe pipe_bonding_pwan_tunnel_bypass {
    table krt8192ipv4;
    peer table krt5000ipv4;
    import none;
    export filter exclude_default;
}
"""

INCLUDE = 'include "/etc/bonding/bird/*.conf";'

# The private-WAN block of bond 7 on aggregator 3 with tunnel subnet 10.0.0.6.
PRIVATE_WAN_BLOCK = PRIVATE_WAN_PREAMBLE + """
protocol bgp agg {
    ipv4 {
        import all;
        export filter bgp_out;
        preference 500;
        table krt8192ipv4;
        gateway direct;
        igp table krt8192ipv4;
    };
    ipv6 {
        import all;
        export filter bgp_out;
        preference 500;
        table krt8192ipv6;
        next hop address fe80:1::b;
        next hop self;
        igp table krt8192ipv6;
    };
    local port 179 as 4210000007;
    neighbor 10.0.0.7 port 1179 as 4200000003;
    direct;
    connect delay time 2;
    connect retry time 10;
    error wait time 5, 30;
    hold time 10;
    startup hold time 10;
}

protocol kernel pw_ipv4 {
    debug off;
    ipv4 {
        import all;
        export all;
        preference 1000;
        table krt8192ipv4;
    };
    learn yes;
    scan time 10;
    kernel table 8192;
}

protocol kernel pw_ipv6 {
    debug off;
    ipv6 {
        import all;
        export all;
        preference 1000;
        table krt8192ipv6;
    };
    learn yes;
    scan time 10;
    kernel table 8192;
}
"""

# Filter 41, a BGP protocol 12 on kernel table 12 (which no fixed block
# declares) and a static protocol 13 with IPv6 routes on the main table.
OPERATOR_PART = """
filter bonder_filter_41 {
    if net.type = NET_IP4 && net ~ [ 10.0.0.0/8+ ] then {
        reject;
    }
    accept;
}
ipv4 table krt12ipv4;
ipv6 table krt12ipv6;

protocol bgp bgp_12 {
    ipv4 {
        import all;
        export filter bonder_filter_41;
        preference 700;
        table krt12ipv4;
    };
    ipv6 {
        import all;
        export none;
        preference 700;
        table krt12ipv6;
    };
    local as 65001;
    neighbor 192.0.2.9 as 65002;
}

protocol static static_13 {
    ipv6 {
        import all;
        export none;
        preference 700;
        table krt2000ipv6;
    };
    route 2001:db8:1::/48 blackhole;
}
"""


def test_fixed_texts_have_their_lengths():
    # Guards the literals above against a lost blank or line.
    assert [len(t) for t in (HEADER, PRIVATE_WAN_PREAMBLE, TUNNEL_BYPASS, PRIVATE_WAN_TUNNEL_BYPASS)] == [
        567, 202, 414, 154]
    assert "\t" not in HEADER + PRIVATE_WAN_PREAMBLE + TUNNEL_BYPASS + PRIVATE_WAN_TUNNEL_BYPASS


def assert_bird_accepts(text):
    with tempfile.TemporaryDirectory() as folder:
        accepted, message = bird_parse(with_include_dir(text, folder))
    assert accepted, "BIRD refused the text: %s\n----\n%s" % (message, text)


@pytest.fixture
def bond_state():
    """The bond's private-WAN flag read from its space's settings, and its
    tunnel-bypass answer set by the test (default: none)."""
    with mock.patch.object(Bond, "private_wan_enabled", property(lambda b: b.space.private_wan.enabled),
                           create=True), \
            mock.patch.object(Bond, "tunnel_bypass_configured", create=True, return_value=False) as bypass:
        yield bypass


def set_private_wan(bond, enabled):
    factories.private_wan(bond.space, enabled=enabled, mode=bond.space.private_wan.mode)


@pytest.fixture
def example():
    """Bond 7 of bonder 300 on aggregator 3, tunnel subnet 10.0.0.6."""
    agg = factories.aggregator(id=3)
    bonder = factories.bonder(id=300)
    bond = factories.bond(aggregator_=agg, bonder_=bonder, id=7, tunnel_subnet="10.0.0.6")
    return Bonder.objects.get(pk=bonder.pk), bond


def bonder_filter(bonder, **fields):
    return factories.model("dynamic_routing.BonderFilter").objects.create(bonder=bonder, name="f", **fields)


def bonder_protocol(bonder, kind, settings, table_id=2000, **fields):
    return factories.model("dynamic_routing.BonderProtocol").objects.create(
        bonder=bonder, protocol=kind, settings=settings, table_id=table_id, **fields)


def static(*networks):
    return {"routes": [{"network": n, "destination": "blackhole"} for n in networks]}


def ospf(channel):
    settings = {"version": 2 if channel == 4 else 3, "areas": [{"id": 0, "interfaces": [{"interfaces": ["eth1"]}]}]}
    if channel is not None:
        settings["channel"] = channel
    return settings


BGP = {"local": {"asn": 65001}, "neighbor": {"ip": "192.0.2.9", "asn": 65002}}


def test_worked_example_exactly_and_accepted_by_bird(bond_state, example):
    bonder, bond = example
    set_private_wan(bond, True)
    bond_state.return_value = True
    f = bonder_filter(bonder, id=41, terms=[{"action": "reject", "networks": ["10.0.0.0/8+"]}])
    bonder_protocol(bonder, "bgp", BGP, table_id=12, id=12, ipv4_export="filter", ipv4_export_filter=f)
    bonder_protocol(bonder, "static", static("2001:db8:1::/48"), id=13)

    text = bonder.bird_configuration

    assert text == (HEADER % "169.254.1.44" + PRIVATE_WAN_BLOCK + TUNNEL_BYPASS + PRIVATE_WAN_TUNNEL_BYPASS
                    + OPERATOR_PART + INCLUDE)
    assert_bird_accepts(text)


@pytest.mark.parametrize("profile, mode, blocks", [(True, "active", TUNNEL_BYPASS), (True, "offline", ""),
                                                   (False, "active", "")])
def test_tunnel_bypass_follows_the_bonds_legs(example, profile, mode, blocks):
    bonder, bond = example
    if profile:
        bond.classification_profile = factories.model("classify.ClassificationProfile").objects.create(name="p")
        factories.store(bond)
    factories.leg(bond, tunnel_bypass_enabled=True, link_mode=mode)
    with mock.patch.object(Bond, "private_wan_enabled", False, create=True):
        text = Bonder.objects.get(pk=bonder.pk).bird_configuration
    assert text == HEADER % "169.254.1.44" + blocks + INCLUDE


@pytest.mark.parametrize(
    "private_wan, bypass, blocks",
    [
        (False, False, ""),
        (True, False, PRIVATE_WAN_BLOCK),
        (False, True, TUNNEL_BYPASS),
        (True, True, PRIVATE_WAN_BLOCK + TUNNEL_BYPASS + PRIVATE_WAN_TUNNEL_BYPASS),
    ],
)
def test_optional_blocks(bond_state, example, private_wan, bypass, blocks):
    bonder, bond = example
    set_private_wan(bond, private_wan)
    bond_state.return_value = bypass
    text = bonder.bird_configuration
    assert text == HEADER % "169.254.1.44" + blocks + INCLUDE
    assert_bird_accepts(text)


def test_private_wan_session_values(example):
    bonder, _ = example
    with recording() as calls:
        bonder.get_private_wan_bird_configuration()
    assert [name for name, _ in calls] == ["BonderProtocol", "dict", "dict"]
    session = calls[0][1]
    family = {"import": "all", "export": "filter", "export_filter": "bgp_out"}
    assert list(session.items()) == [("protocol", "bgp"), ("protocol_name", "agg"), ("ipv4", family),
                                     ("ipv6", family), ("bgp", session["bgp"])]
    bgp = session["bgp"]
    assert list(bgp) == ["direct", "local", "neighbor", "connect_delay_time", "connect_retry_time",
                         "error_wait_time", "hold_time", "startup_hold_time", "ipv4", "ipv6"]
    assert list(bgp["local"].items()) == [("port", 179), ("asn", 4210000007)]
    assert list(bgp["neighbor"].items()) == [("ip", ipaddress.IPv4Address("10.0.0.7")), ("port", 1179),
                                             ("asn", 4200000003)]
    assert (bgp["direct"], bgp["connect_delay_time"], bgp["connect_retry_time"], bgp["error_wait_time"],
            bgp["hold_time"], bgp["startup_hold_time"]) == (True, 2, 10, [5, 30], 10, 10)
    assert list(bgp["ipv4"].items()) == [
        ("gateway", "direct"), ("import", "all"), ("export", "filter"), ("export_filter", "bgp_out"),
        ("table", "krt8192ipv4"), ("preference", 500), ("igp_table", "krt8192ipv4")]
    assert list(bgp["ipv6"].items()) == [
        ("import", "all"), ("export", "filter"), ("export_filter", "bgp_out"), ("preference", 500),
        ("table", "krt8192ipv6"), ("igp_table", "krt8192ipv6"), ("next_hop_address", "fe80:1::b"),
        ("next_hop_self", "")]
    for (_, kernel), family in zip(calls[1:], ("ipv4", "ipv6")):
        assert list(kernel.items()) == [
            ("protocol", "kernel"), ("protocol_name", "pw_" + family), ("enabled", True), ("router_id", None),
            ("debug", "off"),
            (family, {"import": "all", "export": "all", "preference": 1000, "table": "krt8192" + family}),
            ("kernel", {"learn": True, "scan_time": 10, "kernel_table": 8192})]
        assert list(kernel[family]) == ["import", "export", "preference", "table"]
        assert list(kernel["kernel"]) == ["learn", "scan_time", "kernel_table"]


def test_tunnel_bypass_blocks_are_the_same_for_every_bonder():
    for bonder in (Bonder(), factories.bond().bonder):
        assert bonder.get_tunnel_bypass_bird_configuration() == TUNNEL_BYPASS
        assert bonder.get_private_wan_tunnel_bypass_bird_configuration() == PRIVATE_WAN_TUNNEL_BYPASS


@pytest.mark.parametrize("bonder_id, router_id", [(5, "169.254.0.5"), (300, "169.254.1.44"),
                                                  (65536, "169.255.0.0")])
def test_router_id(bonder_id, router_id):
    assert Bonder(id=bonder_id).get_bird_router_id() == ipaddress.IPv4Address(router_id)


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
        ("ospf", ospf(None), ["ipv6"]),
        ("bgp", BGP, ["ipv4", "ipv6"]),
    ],
)
def test_protocol_families(bond_state, example, kind, settings, families):
    bonder, _ = example
    row = bonder_protocol(bonder, kind, settings, table_id=2000)
    with recording() as calls:
        text = bonder.bird_configuration
    value = calls[-1][1]
    assert value["protocol_name"] == "%s_%d" % (kind, row.id)
    assert [f for f in ("ipv4", "ipv6") if f in value] == families
    for family in families:
        assert list(value[family].items()) == list(channel("krt2000" + family).items())
    assert_bird_accepts(text)


def test_filters_named_in_family_settings(bond_state, example):
    bonder, _ = example
    accept = bonder_filter(bonder, terms=[{"action": "accept", "networks": ["10.0.0.0/8+"]}])
    reject = bonder_filter(bonder, terms=[], default_action="reject")
    bonder_protocol(bonder, "bgp", BGP, ipv4_import="filter", ipv4_import_filter=accept,
                    ipv6_export="filter", ipv6_export_filter=reject)
    with recording() as calls:
        text = bonder.bird_configuration
    assert [name for name, _ in calls] == ["BonderFilter", "BonderFilter", "BonderProtocol"]
    value = calls[-1][1]
    assert (value["ipv4"]["import_filter"], value["ipv4"]["export_filter"]) == (accept.bird_name, None)
    assert (value["ipv6"]["import_filter"], value["ipv6"]["export_filter"]) == (None, reject.bird_name)
    assert_bird_accepts(text)


@pytest.mark.parametrize(
    "space_private_wan, row_private_wan, row_enabled, rendered_enabled",
    [
        (False, True, True, False),
        (True, True, True, True),
        (True, True, False, False),
        (False, False, True, True),
    ],
)
def test_private_wan_protocols_follow_the_space(bond_state, example, space_private_wan, row_private_wan,
                                                row_enabled, rendered_enabled):
    """A private-WAN protocol is still written while the space's private
    WAN is off, disabled; it works on the private-WAN table, which only the
    private-WAN block declares otherwise."""
    bonder, bond = example
    set_private_wan(bond, space_private_wan)
    bonder_protocol(bonder, "ospf", ospf(4), table_id=8192, private_wan=row_private_wan, enabled=row_enabled)
    with recording() as calls:
        text = bonder.bird_configuration
    assert calls[-1][1]["enabled"] is rendered_enabled
    assert ("disabled yes;" in text) is not rendered_enabled
    assert text.count("ipv4 table krt8192ipv4;") == 1
    assert_bird_accepts(text)


def test_operator_tables_declared_once_and_only_when_missing(bond_state, example):
    bonder, bond = example
    bond_state.return_value = True
    for table_id in (12, 12, 5000, 2000):
        bonder_protocol(bonder, "static", static("10.%d.0.0/16" % (table_id % 250)), table_id=table_id)
    text = bonder.bird_configuration
    for table in ("krt12ipv4", "krt5000ipv4", "krt2000ipv4"):
        assert text.count("ipv4 table %s;" % table) == 1
    assert_bird_accepts(text)


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: factories.bonder(), Bonder.bond.RelatedObjectDoesNotExist, "has no bond"),
        # Host bits behind the prefix: not a network.
        (lambda: bonder_protocol(factories.bond().bonder, "static", static("10.0.0.1/24")).bonder, ValueError,
         "has host bits set"),
    ],
)
def test_errors_propagate(bond_state, make, error, message):
    bonder = Bonder.objects.get(pk=make().pk)
    with pytest.raises(error, match=message):
        bonder.bird_configuration


def test_members_close_the_class_in_their_order():
    names = [n for n in vars(Bonder) if "bird" in n]
    assert names == ["get_bird_router_id", "get_tunnel_bypass_bird_configuration",
                     "get_private_wan_tunnel_bypass_bird_configuration", "get_private_wan_bird_configuration",
                     "bird_configuration"]
    assert isinstance(vars(Bonder)["bird_configuration"], property)
