"""Protocol and filter rows: validation refuses what could change the BIRD
text, values built from rows keep the rows' entries in place, and a stored
row renders into text BIRD accepts."""
import pytest
from django.core.exceptions import ValidationError

from birdcheck import assert_bird_accepts
from dynamic_routing.api.types.filter import AggregatorFilter as AggregatorFilterValue
from dynamic_routing.api.types.protocol import AggregatorProtocol as AggregatorProtocolValue
from dynamic_routing.api.types.protocol import BonderProtocol as BonderProtocolValue
from dynamic_routing.bird.configuration.filter import Filter
from dynamic_routing.bird.configuration.protocol import Protocol
from dynamic_routing.models import AggregatorFilter, AggregatorProtocol, BonderProtocol, SpaceFilter, SpaceProtocol
from ovcore.models import Space

import factories

BABEL = {"interfaces": [{"interfaces": ["wg0"], "type": "wired", "port": 6697},
                        {"interfaces": ["wl0", "wl1"], "type": "wireless"}]}
OSPF = {"version": 3, "channel": 6, "areas": [
    {"id": 0, "interfaces": [{"interfaces": ["eth0"]}, {"interfaces": ["eth1", "eth2"], "cost": 5}]},
    {"id": "0.0.0.7", "interfaces": [{"interfaces": ["eth3"], "type": "ptp"}]}]}
BGP = {"local": {"port": 1179, "asn": 65000}, "neighbor": {"ip": "192.0.2.1", "asn": 65001},
       "interface": "eth0", "direct": True}
STATIC = {"routes": [{"network": "10.1.0.0/16", "destination": "gateway", "gateway": "192.0.2.1"},
                     {"network": "10.2.0.0/16", "destination": "interface", "interface": "eth0"}]}


def row(model=AggregatorProtocol, **fields):
    fields.setdefault("table_id", 100)
    return model(**fields)


SOUND = [("babel", BABEL), ("ospf", OSPF), ("bgp", BGP), ("static", STATIC),
         ("bgp", dict(BGP, neighbor={"range": "192.0.2.0/24", "asn": 65001}))]


@pytest.mark.parametrize("kind, settings", SOUND)
def test_sound_settings_pass(kind, settings):
    row(protocol=kind, settings=settings).clean()


def bgp(**changes):
    data = {"local": dict(BGP["local"]), "neighbor": dict(BGP["neighbor"]), "interface": "eth0"}
    for path, value in changes.items():
        part, key = path.split("__")
        data[part][key] = value
    return data


HOSTILE = {
    "neighbour with scope id": ("bgp", bgp(neighbor__ip="fe80::1%eth0")),
    "neighbour followed by words": ("bgp", bgp(neighbor__ip="192.0.2.1 port 1")),
    "neighbour address and range": ("bgp", bgp(neighbor__range="192.0.2.0/24")),
    "range with host bits": ("bgp", {"local": {"asn": 1}, "neighbor": {"range": "192.0.2.1/24", "asn": 2}}),
    "port as text": ("bgp", bgp(local__port="179")),
    "port zero": ("bgp", bgp(local__port=0)),
    "port too big": ("bgp", bgp(neighbor__port=70000)),
    "AS number as float": ("bgp", bgp(local__asn=65000.0)),
    "AS number too big": ("bgp", bgp(local__asn=2 ** 32)),
    "local and neighbour families differ": ("bgp", bgp(local__ip="2001:db8::1")),
    "unknown bgp setting": ("bgp", dict(BGP, password="secret")),
    "interface with quote": ("babel", {"interfaces": [{"interfaces": ['wg0"; import all; "'], "type": "wired"}]}),
    "interface wildcard": ("ospf", dict(OSPF, areas=[{"id": 0, "interfaces": [{"interfaces": ["eth*"]}]}])),
    "interface too long": ("babel", {"interfaces": [{"interfaces": ["abcdefghijklmnop"], "type": "wired"}]}),
    "babel type unknown": ("babel", {"interfaces": [{"interfaces": ["wg0"], "type": "wired; rxcost 1"}]}),
    "ospf v2 over ipv6": ("ospf", dict(OSPF, version=2)),
    "ospf area id text": ("ospf", dict(OSPF, areas=[{"id": "0 { }", "interfaces": []}])),
    "ospf without areas": ("ospf", dict(OSPF, areas=[])),
    "static route with host bits": ("static", {"routes": [{"network": "10.1.0.1/16", "destination": "blackhole"}]}),
    "static routes of two families": ("static", {"routes": [
        {"network": "10.1.0.0/16", "destination": "blackhole"},
        {"network": "2001:db8::/32", "destination": "blackhole"}]}),
    "static gateway of other family": ("static", {"routes": [
        {"network": "10.1.0.0/16", "destination": "gateway", "gateway": "2001:db8::1"}]}),
    "static interface route without interface": ("static", {"routes": [
        {"network": "10.1.0.0/16", "destination": "interface"}]}),
    "static unknown destination": ("static", {"routes": [{"network": "10.1.0.0/16", "destination": "multipath"}]}),
    "settings not a mapping": ("static", ["10.0.0.0/8"]),
}


@pytest.mark.parametrize("kind, settings", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_settings_are_refused(kind, settings):
    with pytest.raises(ValidationError) as raised:
        row(protocol=kind, settings=settings).clean()
    assert "settings" in raised.value.message_dict


def test_space_protocols_may_leave_interfaces_to_the_space_vlan_interface_but_need_a_neighbour_address():
    babel = {"interfaces": [{"interfaces": [], "type": "wired"}]}
    static = {"routes": [{"network": "10.2.0.0/16", "destination": "interface"}]}
    for kind, settings in (("babel", babel), ("static", static)):
        row(SpaceProtocol, protocol=kind, settings=settings).clean_fields(exclude=["space"])
        with pytest.raises(ValidationError):
            row(protocol=kind, settings=settings).clean()
    ranged = {"local": {"asn": 1}, "neighbor": {"range": "192.0.2.0/24", "asn": 2}}
    with pytest.raises(ValidationError):
        row(SpaceProtocol, protocol="bgp", settings=ranged).clean()


@pytest.mark.django_db
def test_filter_choice_must_agree_with_the_import_and_export_rules():
    space, other = Space.objects.create(name="East", key="east"), Space.objects.create(name="West", key="west")
    own, foreign = SpaceFilter.objects.create(space=space, name="own"), SpaceFilter.objects.create(space=other, name="x")
    base = dict(protocol="static", settings={"routes": []}, space=space)
    row(SpaceProtocol, ipv4_import="filter", ipv4_import_filter=own, **base).clean()
    for fields, key in (
        (dict(ipv4_import="filter"), "ipv4_import_filter"),
        (dict(ipv6_export="all", ipv6_export_filter=own), "ipv6_export_filter"),
        (dict(ipv4_export="filter", ipv4_export_filter=foreign), "ipv4_export_filter"),
    ):
        with pytest.raises(ValidationError) as raised:
            row(SpaceProtocol, **fields, **base).clean()
        assert key in raised.value.message_dict


def test_hostile_filter_terms_are_refused():
    for terms in ([{"action": "accept", "networks": ["10.0.0.1/8"]}],
                  [{"action": "accept", "networks": ["10.0.0.0/8", "::/0"]}],
                  [{"action": "accept; reject", "networks": ["10.0.0.0/8"]}],
                  [{"action": "accept", "networks": ["10.0.0.0/8{1,8}"]}],
                  [{"action": "accept", "networks": []}]):
        with pytest.raises(ValidationError):
            AggregatorFilter(name="f", terms=terms).clean()


@pytest.mark.django_db
def test_value_from_a_row_keeps_entries_in_place_and_can_be_adapted():
    space = Space.objects.create(name="East", key="east")
    stored = SpaceProtocol.objects.create(space=space, protocol="ospf", table_id=12, settings=OSPF, enabled=False)
    value = AggregatorProtocolValue(SpaceProtocol.objects.get(pk=stored.pk))
    assert (value.protocol, value.enabled, value.space) == ("ospf", False, space)
    assert value.ipv4 is None and value.vrf is None
    assert [[entry.interfaces for entry in area.interfaces] for area in value.ospf.areas] == \
        [[["eth0"], ["eth1", "eth2"]], [["eth3"]]]
    for area in value.ospf.areas:
        for entry in area.interfaces:
            entry.interfaces = ["vlan12"]
    value.protocol_name, value.vrf = "space_east_%d" % stored.pk, "vrf-east"
    value.ipv6 = {"import": "all", "import_filter": None, "export": "none", "export_filter": None,
                  "table": "krt12ipv6", "preference": 700}
    text = Protocol.as_bird(dict(value))
    assert text.count('interface "vlan12"') == 3 and "disabled yes;" in text
    assert_bird_accepts(text)
    # The row itself is untouched by the adaptation of its value.
    assert SpaceProtocol.objects.get(pk=stored.pk).ospf.areas[0].interfaces[0].interfaces == ["eth0"]


@pytest.mark.django_db
@pytest.mark.parametrize("kind, settings", SOUND)
def test_stored_rows_render_into_accepted_text(kind, settings):
    aggregator = factories.aggregator()
    flt = AggregatorFilter.objects.create(aggregator=aggregator, name="no default", default_action="accept", terms=[
        {"action": "reject", "networks": ["0.0.0.0/0"]}, {"action": "reject", "networks": ["::/0"]}])
    stored = AggregatorProtocol.objects.create(aggregator=aggregator, protocol=kind, settings=settings, table_id=100,
                                               ipv4_export="filter", ipv4_export_filter=flt)
    stored.full_clean()
    value = AggregatorProtocolValue(AggregatorProtocol.objects.get(pk=stored.pk))
    value.protocol_name = "%s_%d" % (kind, stored.pk)
    families = {"static": ["ipv4"], "ospf": ["ipv6"]}.get(kind, ["ipv4", "ipv6"])
    for family in families:
        setattr(value, family, {
            "import": getattr(stored, family + "_import"),
            "import_filter": None,
            "export": getattr(stored, family + "_export"),
            "export_filter": getattr(getattr(stored, family + "_export_filter"), "bird_name", None),
            "table": "krt100" + family, "preference": 700})
    text = Filter.as_bird(AggregatorFilterValue(flt)) + Protocol.as_bird(value)
    assert "filter aggregator_filter_%d" % flt.pk in text
    assert_bird_accepts(text)


@pytest.mark.django_db
def test_protocol_enabled_without_space_is_properly_enabled():
    assert AggregatorProtocol.objects.create(aggregator=factories.aggregator(), protocol="static", table_id=1,
                                             settings={"routes": []}).properly_enabled
    assert not AggregatorProtocol(protocol="static", table_id=1, enabled=False).properly_enabled
    bonder_row = BonderProtocol(protocol="babel", table_id=1, settings=BABEL, private_wan=True)
    value = BonderProtocolValue(bonder_row)
    assert value.private_wan is True and value.babel.interfaces[0].port == 6697
    assert value.babel.interfaces[1].port is None
