"""Which address a bond's flow records leave from, and the agent's
configuration built from the collectors."""
import pytest
from django.core.exceptions import ValidationError

from flowcollection.config import get_uacctd_config
from flowcollection.models import FlowCollector

ADDRESSES = dict(tunnel_ip="100.64.0.10", vpn_ip="10.8.0.5", vpn_ip6="fd00::5",
                 connected_ip="198.51.100.1", connected_ip6="2001:db8::1")
ARGS = tuple(ADDRESSES.values())


@pytest.mark.parametrize("address, source, args, expected", [
    ("192.0.2.9", "tunnel", ARGS, "100.64.0.10"),
    ("192.0.2.9", "vpn", ARGS, "10.8.0.5"),
    ("192.0.2.9", "connected", ARGS, "198.51.100.1"),
    ("2001:db8:9::9", "vpn", ARGS, "fd00::5"),
    ("2001:db8:9::9", "connected", ARGS, "2001:db8::1"),
    ("2001:db8:9::9", "tunnel", ARGS, None),
    ("192.0.2.9", "connected", ("100.64.0.10", None, None, None, None), None),
    ("192.0.2.9", "connected", ("100.64.0.10", None, None, "198.51.100.7/24", None), "198.51.100.7"),
    ("192.0.2.9", "vpn", ("100.64.0.10", "fd00::5", None, None, None), None),
])
def test_source_address_follows_the_collector_choice_and_family(address, source, args, expected):
    assert FlowCollector(address=address, source=source).get_source_ip(*args) == expected


def test_an_ipv6_collector_cannot_send_from_the_tunnel():
    with pytest.raises(ValidationError):
        FlowCollector(name="c", address="2001:db8::9", source="tunnel").clean()


def test_agent_configuration_lists_only_collectors_with_a_source():
    first = FlowCollector(id=3, name="a", address="192.0.2.9", port=2055, source="connected")
    second = FlowCollector(id=7, name="b", address="2001:db8:9::9", port=9995, source="vpn", sampling_rate=10)
    third = FlowCollector(id=9, name="c", address="2001:db8:9::8", source="connected")
    text = get_uacctd_config([first, second, third], bond_id=42, debug=True,
                             **dict(ADDRESSES, connected_ip6=None))
    lines = text.splitlines()
    assert "plugins: nfprobe[collector3], nfprobe[collector7]" in lines
    assert "nfprobe_receiver[collector7]: [2001:db8:9::9]:9995" in lines
    assert "nfprobe_source_ip[collector3]: 198.51.100.1" in lines
    assert "sampling_rate[collector7]: 10" in lines and "debug: true" in lines
    assert "uacctd_group: 1042" in lines
    assert not any("collector9" in line for line in lines)


def test_agent_configuration_refuses_addresses_that_are_not_addresses():
    collector = FlowCollector(id=1, name="a", address="192.0.2.9", source="tunnel")
    with pytest.raises(ValueError):
        get_uacctd_config([collector], bond_id=1, tunnel_ip="100.64.0.10\nplugins: print")
