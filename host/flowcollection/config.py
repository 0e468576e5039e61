"""The flow-accounting agent's configuration of one bond.

The agent reads one "key: value" per line; a plugin's settings carry the
plugin's name in brackets. Every value written here is a number, a fixed
word or an address that was parsed first, so no value can add a line.
"""
import ipaddress

NFLOG_GROUP_BASE = 1000


def _address(value):
    if value is None or value == "":
        return None
    return ipaddress.ip_interface(str(value)).ip


def get_uacctd_config(collectors_list, bond_id=None, tunnel_ip=None, connected_ip=None, connected_ip6=None,
                      vpn_ip=None, vpn_ip6=None, debug=False):
    """One exporter per collector that has a source address for the bond,
    in the order given; collectors without one are left out."""
    bond_id = int(bond_id)
    lines = [
        "daemonize: false",
        "debug: %s" % ("true" if debug else "false"),
        "uacctd_group: %d" % (NFLOG_GROUP_BASE + bond_id),
        "aggregate: src_host, dst_host, src_port, dst_port, proto, tos",
    ]
    plugins = []
    for collector in collectors_list:
        source = collector.get_source_ip(
            _address(tunnel_ip), _address(vpn_ip), _address(vpn_ip6), _address(connected_ip), _address(connected_ip6)
        )
        if source is None:
            continue
        name = "collector%d" % int(collector.id)
        receiver = ipaddress.ip_address(collector.address)
        receiver_text = "[%s]" % receiver if receiver.version == 6 else str(receiver)
        plugins.append(name)
        lines += [
            "nfprobe_receiver[%s]: %s:%d" % (name, receiver_text, int(collector.port)),
            "nfprobe_source_ip[%s]: %s" % (name, ipaddress.ip_address(source)),
            "nfprobe_version[%s]: 10" % name,
            "sampling_rate[%s]: %d" % (name, int(collector.sampling_rate)),
        ]
    lines.insert(4, "plugins: %s" % ", ".join("nfprobe[%s]" % name for name in plugins))
    return "\n".join(lines) + "\n"
