"""The protocol and filter renderers: BIRD's parser accepts what they write,
equal inputs give equal text, and values that could change the text's
meaning are refused."""
import ipaddress

import pytest

from birdcheck import assert_bird_accepts, bird_accepts, bird_parse, with_include_dir, NODE_INCLUDE
from dynamic_routing.api.types.babel import Babel, BabelInterface
from dynamic_routing.api.types.filter import AggregatorFilter, SpaceFilter
from dynamic_routing.api.types.protocol import AggregatorProtocol, BonderProtocol
from dynamic_routing.bird.configuration.filter import Filter
from dynamic_routing.bird.configuration.protocol import Protocol
from dynamic_routing.bird.recording import recording

PREAMBLE = (
    "\nfunction is_link_local() {\n    return net ~ [240.0.0.0/4{4, 32}];\n}\n\nfilter bgp_out {\n"
    "    if is_link_local() then {\n        reject;\n    }\n    accept;\n}\nfilter ignore_default_unreachable {\n"
    "        if krt_metric = 65535 then {\n                reject;\n        }\n        accept;\n}\n"
    "filter mesh_import {\n    accept;\n}\nfilter mesh_export {\n    accept;\n}\n"
)


def channel(table, **extra):
    return dict({"import": "all", "import_filter": None, "export": "none", "export_filter": None,
                 "table": table, "preference": 700}, **extra)


def bond_session():
    """The aggregator's side of a bond's session, as the aggregator builds it."""
    value = AggregatorProtocol()
    value.protocol = "bgp"
    value.protocol_name = "bond42"
    shared = {"import": "all", "export": "filter", "export_filter": "bgp_out"}
    value.ipv4 = shared
    value.ipv6 = shared
    value.bgp = {
        "direct": True,
        "local": {"ip": ipaddress.ip_address("100.64.0.11"), "asn": 4200000005, "port": 1179},
        "neighbor": {"ip": "100.64.0.10", "port": 179, "asn": 4210000042},
        "interface": "tun42",
        "connect_delay_time": 2,
        "connect_retry_time": 10,
        "error_wait_time": [5, 30],
        "hold_time": 10,
        "startup_hold_time": 10,
        "strict_bind": True,
        "ipv4": {"gateway": "direct", "import": "all", "export": "filter", "export_filter": "bgp_out",
                 "preference": 800, "table": "krt8195ipv4", "igp_table": "krt8195ipv4"},
        "ipv6": {"import": "all", "export": "filter", "export_filter": "bgp_out", "preference": 800,
                 "next_hop_address": "fe80:1::a", "next_hop_self": "", "table": "krt8195ipv6",
                 "igp_table": "krt8195ipv6"},
    }
    return value


def bonder_session():
    value = BonderProtocol()
    value.protocol = "bgp"
    value.protocol_name = "agg"
    value.ipv4 = value.ipv6 = {"import": "all", "export": "filter", "export_filter": "bgp_out"}
    value.bgp = {
        "direct": True,
        "local": {"port": 179, "asn": 4210000007},
        "neighbor": {"ip": ipaddress.ip_address("10.0.0.7"), "port": 1179, "asn": 4200000003},
        "connect_delay_time": 2, "connect_retry_time": 10, "error_wait_time": [5, 30],
        "hold_time": 10, "startup_hold_time": 10,
        "ipv4": {"gateway": "direct", "import": "all", "export": "filter", "export_filter": "bgp_out",
                 "table": "krt8192ipv4", "preference": 500, "igp_table": "krt8192ipv4"},
        "ipv6": {"import": "all", "export": "filter", "export_filter": "bgp_out", "preference": 500,
                 "table": "krt8192ipv6", "igp_table": "krt8192ipv6", "next_hop_address": "fe80:1::b",
                 "next_hop_self": ""},
    }
    return value


def kernel(family):
    return {
        "protocol": "kernel", "protocol_name": "pw_east_" + family, "enabled": True, "router_id": None,
        "debug": "off",
        family: {"import": "filter ignore_default_unreachable", "export": "all", "preference": 1000,
                 "table": "krt8193" + family},
        "kernel": {"learn": True, "scan_time": 10, "kernel_table": 8193},
    }


def mesh_babel():
    value = AggregatorProtocol()
    value.protocol_name = "mesh_east"
    mesh = {"import": "filter", "import_filter": "mesh_import", "export": "filter",
            "export_filter": "mesh_export", "table": "krt8197ipv4", "preference": 500}
    value.ipv4 = mesh
    value.ipv6 = dict(mesh, table="krt8197ipv6")
    value.vrf = "vrf-east"
    value.protocol = "babel"
    value.babel = Babel(interfaces=[
        BabelInterface(interfaces=["eth1", "eth2"], type="wired", rxcost=80),
        BabelInterface(interfaces=["msh-east-int"], type="wired"),
        BabelInterface(interfaces=["msh-east-ext"], type="wireless"),
    ])
    return dict(value)


def static(family, routes, **fields):
    value = AggregatorProtocol(protocol="static", protocol_name="static_3", static={"routes": routes}, **fields)
    if family:
        setattr(value, family, channel("krt100" + family))
    return value


def ospf(version, channel_version, areas, **fields):
    value = AggregatorProtocol(protocol="ospf", protocol_name="ospf_12",
                               ospf={"version": version, "channel": channel_version, "areas": areas}, **fields)
    family = "ipv4" if channel_version == 4 else "ipv6"
    setattr(value, family, channel("krt100" + family, export="filter", export_filter="bgp_out"))
    return value


AREAS = [
    {"id": 0, "interfaces": [{"interfaces": ["eth0", "eth1"], "cost": 10, "type": "ptp"}, {"interfaces": []}]},
    {"id": "0.0.0.1", "interfaces": [{"interfaces": ["eth2"]}]},
]

ACCEPTED = {
    "bond session": bond_session,
    "bonder session without local address": bonder_session,
    "kernel ipv4": lambda: kernel("ipv4"),
    "kernel ipv6": lambda: kernel("ipv6"),
    "mesh babel as dictionary": mesh_babel,
    "static without routes or family": lambda: static(None, [], vrf="vrf-east"),
    "static ipv6 routes": lambda: static("ipv6", [
        {"network": "2001:db8::/48", "destination": "interface", "interface": "eth0"},
        {"network": "2001:db8:1::/48", "destination": "gateway", "gateway": "2001:db8::1"},
        {"network": "2001:db8:2::/48", "destination": "blackhole"},
    ]),
    "static disabled in a space": lambda: static("ipv4", [
        {"network": "10.1.0.0/16", "destination": "unreachable"}], enabled=False),
    "ospf v2": lambda: ospf(2, 4, AREAS),
    "ospf v3 ipv6 in a vrf": lambda: ospf(3, 6, AREAS, vrf="vrf-east"),
    "ospf v3 ipv4": lambda: ospf(3, 4, AREAS),
    "bgp with a neighbour range": lambda: AggregatorProtocol(
        protocol="bgp", protocol_name="bgp_5", ipv4=channel("krt100ipv4"), ipv6=channel("krt100ipv6"),
        bgp={"local": {"asn": 65000}, "neighbor": {"range": "192.0.2.0/24", "asn": 65001}, "multihop": 2}),
}


@pytest.mark.parametrize("build", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_bird_accepts_every_protocol_kind(build):
    text = Protocol.as_bird(build())
    assert text.startswith("\nprotocol ") and text.endswith("}\n")
    assert_bird_accepts(text, PREAMBLE)


def test_a_value_and_its_dictionary_render_alike_and_equal_inputs_give_equal_text():
    value = bond_session()
    assert Protocol.as_bird(value) == Protocol.as_bird(dict(value)) == Protocol.as_bird(bond_session())
    reordered = dict(reversed(list(kernel("ipv4").items())))
    assert Protocol.as_bird(reordered) == Protocol.as_bird(kernel("ipv4"))


def test_bond_session_text_carries_both_ends_and_the_space_tables():
    text = Protocol.as_bird(bond_session())
    assert "local 100.64.0.11 port 1179 as 4200000005;" in text
    assert "neighbor 100.64.0.10 port 179 as 4210000042;" in text
    assert text.count("table krt8195ipv4;") == 2 and "next hop address fe80:1::a;" in text


def test_a_disabled_protocol_is_written_disabled():
    assert "disabled yes;" in Protocol.as_bird(static("ipv4", [], enabled=False))
    assert "disabled" not in Protocol.as_bird(static("ipv4", [], enabled=True))


def test_renderers_record_what_they_were_given():
    with recording() as calls:
        Protocol.as_bird(bond_session())
        Protocol.as_bird(mesh_babel())
    assert [name for name, _ in calls] == ["AggregatorProtocol", "dict"]
    assert calls[1][1]["babel"]["interfaces"][0] == {"interfaces": ["eth1", "eth2"], "type": "wired", "rxcost": 80}
    Protocol.as_bird(bond_session())
    assert len(calls) == 2


def hostile(change):
    value = bond_session()
    change(value)
    return value


REFUSED = {
    "name that opens a block": hostile(lambda v: setattr(v, "protocol_name", "x { }\nprotocol device y")),
    "name with a blank": hostile(lambda v: setattr(v, "protocol_name", "bond 42")),
    "vrf that closes its quotes": hostile(lambda v: setattr(v, "vrf", 'a"; import all; "')),
    "interface pattern": hostile(lambda v: v.bgp.__setitem__("interface", "tun*")),
    "interface too long": hostile(lambda v: v.bgp.__setitem__("interface", "a" * 16)),
    "neighbour with a scope id": hostile(lambda v: v.bgp["neighbor"].__setitem__("ip", "fe80::1%eth0")),
    "neighbour with a second word": hostile(lambda v: v.bgp["neighbor"].__setitem__("ip", "10.0.0.1 as 1")),
    "port as text with more": hostile(lambda v: v.bgp["local"].__setitem__("port", "179; multihop")),
    "port out of range": hostile(lambda v: v.bgp["local"].__setitem__("port", 65536)),
    "port as a truth value": hostile(lambda v: v.bgp["local"].__setitem__("port", True)),
    "AS number out of range": hostile(lambda v: v.bgp["neighbor"].__setitem__("asn", 4294967296)),
    "AS number negative": hostile(lambda v: v.bgp["neighbor"].__setitem__("asn", -1)),
    "filter name with a statement": hostile(lambda v: setattr(v, "ipv4", {"import": "filter x; export all"})),
    "table name with a statement": hostile(lambda v: v.bgp["ipv4"].__setitem__("table", "t; import all")),
    "unknown import rule": hostile(lambda v: setattr(v, "ipv4", {"import": "where net = 0.0.0.0/0"})),
    "filter without filter rule": hostile(lambda v: setattr(v, "ipv4", {"import": "filter"})),
    "next hop of the wrong family": hostile(lambda v: v.bgp["ipv6"].__setitem__("next_hop_address", "10.0.0.1")),
    "unknown protocol kind": hostile(lambda v: setattr(v, "protocol", "pipe")),
    "local and neighbour of two families": hostile(lambda v: v.bgp["neighbor"].__setitem__("ip", "2001:db8::1")),
    "static route with host bits": static("ipv4", [{"network": "10.0.0.1/8", "destination": "blackhole"}]),
    "static route of another family": static("ipv4", [{"network": "2001:db8::/32", "destination": "blackhole"}]),
    "static route through a pattern": static("ipv4", [
        {"network": "10.0.0.0/8", "destination": "interface", "interface": "eth*"}]),
    "static with two families": static("ipv4", [], ipv6=channel("krt100ipv6")),
    "ospf v2 over ipv6": ospf(2, 6, AREAS),
    "ospf without areas": ospf(2, 4, []),
}


@pytest.mark.parametrize("value", REFUSED.values(), ids=REFUSED.keys())
def test_values_that_would_change_the_text_are_refused(value):
    with pytest.raises(ValueError):
        Protocol.as_bird(value)


def test_filters_are_accepted_and_match_only_their_family():
    value = AggregatorFilter(bird_name="aggregator_filter_1", default_action="reject", terms=[
        {"action": "reject", "networks": ["10.0.0.0/8+", "192.168.0.0/16{24,32}"]},
        {"action": "accept", "networks": ["2001:db8::/32-"]},
    ])
    text = Filter.as_bird(value)
    assert "if net.type = NET_IP4 && net ~ [ 10.0.0.0/8+, 192.168.0.0/16{24,32} ] then {" in text
    assert text.rstrip().endswith("reject;\n}")
    assert_bird_accepts(text)
    assert_bird_accepts(Filter.as_bird(SpaceFilter(bird_name="space_filter_2", terms=[])))


@pytest.mark.parametrize("terms, name", [
    ([{"action": "accept", "networks": ["10.0.0.0/8{4,8}"]}], "f"),
    ([{"action": "accept", "networks": ["10.0.0.0/8{9,40}"]}], "f"),
    ([{"action": "accept", "networks": ["10.0.0.0/8, 0.0.0.0/0"]}], "f"),
    ([{"action": "accept", "networks": ["10.0.0.0/8", "2001:db8::/32"]}], "f"),
    ([{"action": "accept; export all", "networks": ["10.0.0.0/8"]}], "f"),
    ([], "f { accept; } filter g"),
])
def test_hostile_filters_are_refused(terms, name):
    with pytest.raises(ValueError):
        Filter.as_bird(AggregatorFilter(bird_name=name, terms=terms))


def test_include_of_an_empty_folder_is_accepted_and_a_missing_one_refused(tmp_path):
    text = "router id 192.0.2.1;\nprotocol device {}\n" + NODE_INCLUDE
    assert not bird_parse(text)[0]
    assert bird_parse(with_include_dir(text, tmp_path))[0]
    assert not bird_accepts("protocol device { nonsense; }\n")[0]
