"""Validation of the routing settings stored on protocol and filter rows.

Each function returns the list of problems it found (empty when the data is
sound). The checks are strict: unknown keys are refused as well, so that
nothing is stored that the renderer would not write or would write with a
meaning the operator did not see.
"""
from dynamic_routing.bird import syntax

STATIC_DESTINATIONS = ("interface", "gateway", "blackhole", "unreachable", "prohibit")
OSPF_INTERFACE_TYPES = ("broadcast", "ptp", "nbma", "ptmp")
BABEL_INTERFACE_TYPES = ("wired", "wireless")
FILTER_ACTIONS = ("accept", "reject")


class Problems(list):
    def check(self, where, function, *args):
        try:
            return function(*args)
        except ValueError as exc:
            self.append("%s: %s" % (where, exc))
            return None

    def mapping(self, where, data, allowed, required=()):
        if not isinstance(data, dict):
            self.append("%s: must be a mapping" % where)
            return False
        for key in data:
            if key not in allowed:
                self.append("%s: unknown setting %r" % (where, key))
        for key in required:
            if key not in data:
                self.append("%s: %r is required" % (where, key))
        return True

    def listing(self, where, data):
        if not isinstance(data, list):
            self.append("%s: must be a list" % where)
            return []
        return data


def _names(problems, where, names, allow_empty):
    names = problems.listing(where, names)
    if not names and not allow_empty:
        problems.append("%s: at least one interface name is required" % where)
    for name in names:
        problems.check(where, syntax.ifname, name)


def static_problems(data, interfaces_given_later=False):
    problems = Problems()
    if not problems.mapping("static", data, ("routes",), ("routes",)):
        return problems
    versions = set()
    for position, route in enumerate(problems.listing("static routes", data.get("routes"))):
        where = "static route %d" % (position + 1)
        if not problems.mapping(where, route, ("network", "destination", "interface", "gateway"),
                                ("network", "destination")):
            continue
        net = problems.check(where, syntax.network, route.get("network"))
        if net is not None:
            versions.add(net.version)
        destination = route.get("destination")
        if problems.check(where, syntax.choice, destination, STATIC_DESTINATIONS, "destination") is None:
            continue
        if destination == "interface":
            if route.get("interface") is not None:
                problems.check(where, syntax.ifname, route["interface"])
            elif not interfaces_given_later:
                problems.append("%s: an interface route needs its interface" % where)
        elif route.get("interface") is not None:
            problems.append("%s: only an interface route names an interface" % where)
        if destination == "gateway":
            gateway = problems.check(where, syntax.address, route.get("gateway"))
            if gateway is not None and net is not None and gateway.version != net.version:
                problems.append("%s: the gateway is not of the network's family" % where)
        elif route.get("gateway") is not None:
            problems.append("%s: only a gateway route names a gateway" % where)
    if len(versions) > 1:
        problems.append("static: all routes of one protocol must be of one address family")
    return problems


def _area_id(value):
    if isinstance(value, int) and not isinstance(value, bool):
        return syntax.integer(value, 0, syntax.MAX_U32, "area id")
    return syntax.address(value, 4)


def ospf_problems(data, interfaces_given_later=False):
    problems = Problems()
    if not problems.mapping("ospf", data, ("version", "channel", "areas"), ("version", "channel", "areas")):
        return problems
    version = problems.check("ospf", syntax.choice, data.get("version"), (2, 3), "version")
    channel = problems.check("ospf", syntax.choice, data.get("channel"), (4, 6), "channel")
    if version == 2 and channel == 6:
        problems.append("ospf: OSPF version 2 carries IPv4 only")
    for position, area in enumerate(problems.listing("ospf areas", data.get("areas"))):
        where = "ospf area %d" % (position + 1)
        if not problems.mapping(where, area, ("id", "interfaces"), ("id", "interfaces")):
            continue
        problems.check(where, _area_id, area.get("id"))
        for number, entry in enumerate(problems.listing(where, area.get("interfaces"))):
            inner = "%s entry %d" % (where, number + 1)
            if not problems.mapping(inner, entry, ("interfaces", "cost", "type"), ("interfaces",)):
                continue
            _names(problems, inner, entry.get("interfaces"), interfaces_given_later)
            if entry.get("cost") is not None:
                problems.check(inner, syntax.integer, entry["cost"], 1, 65535, "cost")
            if entry.get("type") is not None:
                problems.check(inner, syntax.choice, entry["type"], OSPF_INTERFACE_TYPES, "type")
    return problems


_BGP_KEYS = ("local", "neighbor", "interface", "direct", "multihop", "hold_time", "keepalive_time",
             "connect_retry_time", "connect_delay_time", "startup_hold_time", "error_wait_time", "strict_bind")
_BGP_TIMERS = ("hold_time", "keepalive_time", "connect_retry_time", "connect_delay_time", "startup_hold_time")


def bgp_problems(data, neighbor_address_required=False):
    problems = Problems()
    if not problems.mapping("bgp", data, _BGP_KEYS, ("local", "neighbor")):
        return problems
    local, neighbor = data.get("local"), data.get("neighbor")
    local_ip = neighbor_version = None
    if problems.mapping("bgp local", local, ("ip", "port", "asn"), ("asn",)):
        problems.check("bgp local", syntax.asn, local.get("asn"))
        if local.get("port") is not None:
            problems.check("bgp local", syntax.port, local["port"])
        if local.get("ip") is not None:
            local_ip = problems.check("bgp local", syntax.address, local["ip"])
    if problems.mapping("bgp neighbor", neighbor, ("ip", "range", "port", "asn"), ("asn",)):
        problems.check("bgp neighbor", syntax.asn, neighbor.get("asn"))
        if neighbor.get("port") is not None:
            problems.check("bgp neighbor", syntax.port, neighbor["port"])
        ip, span = neighbor.get("ip"), neighbor.get("range")
        if (ip is None) == (span is None):
            problems.append("bgp neighbor: give either an address or a range")
        elif ip is not None:
            parsed = problems.check("bgp neighbor", syntax.address, ip)
            neighbor_version = parsed.version if parsed is not None else None
        elif neighbor_address_required:
            problems.append("bgp neighbor: an address is required here")
        else:
            parsed = problems.check("bgp neighbor", syntax.network, span)
            neighbor_version = parsed.version if parsed is not None else None
    if local_ip is not None and neighbor_version is not None and local_ip.version != neighbor_version:
        problems.append("bgp: the local address is not of the neighbour's family")
    if data.get("interface") is not None:
        problems.check("bgp", syntax.ifname, data["interface"])
    for key in ("direct", "strict_bind"):
        if data.get(key) is not None:
            problems.check("bgp %s" % key, syntax.yes_no, data[key])
    if data.get("multihop") is not None:
        problems.check("bgp", syntax.integer, data["multihop"], 1, 255, "multihop")
        if data.get("direct"):
            problems.append("bgp: a session is either direct or multihop")
    for key in _BGP_TIMERS:
        if data.get(key) is not None:
            problems.check("bgp %s" % key, syntax.integer, data[key], 0, 65535, "time")
    if data.get("error_wait_time") is not None:
        wait = data["error_wait_time"]
        if not isinstance(wait, list) or len(wait) != 2:
            problems.append("bgp error_wait_time: must be two times")
        else:
            for item in wait:
                problems.check("bgp error_wait_time", syntax.integer, item, 0, 65535, "time")
    return problems


def babel_problems(data, interfaces_given_later=False):
    problems = Problems()
    if not problems.mapping("babel", data, ("interfaces",), ("interfaces",)):
        return problems
    for position, entry in enumerate(problems.listing("babel interfaces", data.get("interfaces"))):
        where = "babel interface %d" % (position + 1)
        if not problems.mapping(where, entry, ("interfaces", "type", "rxcost", "port"), ("interfaces", "type")):
            continue
        _names(problems, where, entry.get("interfaces"), interfaces_given_later)
        problems.check(where, syntax.choice, entry.get("type"), BABEL_INTERFACE_TYPES, "type")
        if entry.get("rxcost") is not None:
            problems.check(where, syntax.integer, entry["rxcost"], 1, 65535, "rxcost")
        if entry.get("port") is not None:
            problems.check(where, syntax.port, entry["port"])
    return problems


def settings_problems(kind, data, for_space=False):
    """Problems of a protocol row's settings. A space's protocols are bound
    to the aggregators' space VLAN interfaces when they are rendered, so
    their interface lists may be left empty."""
    if kind == "static":
        return static_problems(data, for_space)
    if kind == "ospf":
        return ospf_problems(data, for_space)
    if kind == "bgp":
        return bgp_problems(data, neighbor_address_required=for_space)
    if kind == "babel":
        return babel_problems(data, for_space)
    return ["unknown protocol kind %r" % (kind,)]


def terms_problems(terms):
    problems = Problems()
    for position, term in enumerate(problems.listing("terms", terms)):
        where = "term %d" % (position + 1)
        if not problems.mapping(where, term, ("action", "networks"), ("action", "networks")):
            continue
        problems.check(where, syntax.choice, term.get("action"), FILTER_ACTIONS, "action")
        networks = problems.listing(where, term.get("networks"))
        if not networks:
            problems.append("%s: at least one network is required" % where)
        versions = set()
        for pattern in networks:
            checked = problems.check(where, syntax.prefix_pattern, pattern)
            if checked is not None:
                versions.add(checked[0].version)
        if len(versions) > 1:
            problems.append("%s: the networks of one term must be of one address family" % where)
    return problems

