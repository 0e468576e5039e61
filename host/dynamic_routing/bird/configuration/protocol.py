"""Renderer of one routing protocol into BIRD 2 text.

It takes a protocol value, the dictionary of one, or a plain dictionary of
the same keys, and writes one `protocol` block: its state, VRF and router
id, one channel block per family given, then the settings of its kind. The
text begins with a line break and ends its last line. Equal inputs give
equal texts: statements follow a fixed order, never the order of keys.
"""
from dynamic_routing.api.types.base import field, reader
from dynamic_routing.bird import syntax
from dynamic_routing.bird.recording import record

INDENT = "    "
FAMILIES = ("ipv4", "ipv6")
KINDS = ("static", "ospf", "bgp", "babel", "kernel")
# Keys of a channel beyond what every protocol's channel has; BGP's own
# per-family settings (`bgp.ipv4`, `bgp.ipv6`) add to the channel.
BGP_CHANNEL_KEYS = ("gateway", "next_hop_address", "next_hop_self", "igp_table")
CHANNEL_KEYS = ("import", "import_filter", "export", "export_filter", "preference", "table") + BGP_CHANNEL_KEYS


def _version_of(family):
    return 4 if family == "ipv4" else 6


class Protocol:
    @staticmethod
    def as_bird(value):
        record(value)
        return _Renderer(value).text()


class _Renderer:
    def __init__(self, value):
        self.value = value
        self.kind = syntax.choice(field(value, "protocol"), KINDS, "protocol kind")
        self.name = syntax.symbol(field(value, "protocol_name"))
        self.settings = field(value, self.kind)
        self.lines = []

    def put(self, depth, text):
        self.lines.append(INDENT * depth + text)

    def text(self):
        value = self.value
        head = "protocol %s" % self.kind
        if self.kind == "ospf":
            head += " v%d" % self.ospf_version()
        self.lines.append("%s %s {" % (head, self.name))
        enabled = field(value, "enabled")
        if enabled is not None:
            syntax.yes_no(enabled)
            if not enabled:
                self.put(1, "disabled yes;")
        vrf = field(value, "vrf")
        if vrf is not None:
            self.put(1, 'vrf "%s";' % syntax.ifname(vrf))
        router_id = field(value, "router_id")
        if router_id is not None:
            self.put(1, "router id %s;" % syntax.address(router_id, 4))
        debug = field(value, "debug")
        if debug is not None:
            self.put(1, "debug %s;" % syntax.choice(debug, ("off", "all"), "debug"))
        self.channels()
        getattr(self, "settings_" + self.kind)()
        self.lines.append("}")
        return "\n" + "\n".join(self.lines) + "\n"

    # ---------------------------------------------------------------- channels

    def channel_settings(self, family):
        own = field(self.value, family)
        extra = field(self.settings, family) if self.kind == "bgp" else None
        if own is None and extra is None:
            return None
        merged = {}
        for source in (own, extra):
            if source is None:
                continue
            get = reader(source)
            # BGP's own settings override the protocol's; each must be sound.
            for direction in ("import", "export"):
                self.rule(direction, get(direction), get(direction + "_filter"))
            for key in CHANNEL_KEYS:
                item = get(key)
                if item is not None:
                    merged[key] = item
        return merged

    def channels(self):
        given = [(family, self.channel_settings(family)) for family in FAMILIES]
        given = [(family, settings) for family, settings in given if settings is not None]
        single = self.kind in ("static", "kernel", "ospf")
        if single and len(given) > 1:
            raise ValueError("a %s protocol runs in one address family" % self.kind)
        if not given:
            # BIRD wants a channel on every protocol; one that carries no
            # route either way keeps a protocol without a family harmless.
            self.put(1, "%s {" % self.fallback_family())
            self.put(2, "import none;")
            self.put(2, "export none;")
            self.put(1, "};")
            return
        for family, settings in given:
            self.channel(family, settings)

    def fallback_family(self):
        if self.kind == "ospf":
            return "ipv4" if field(self.settings, "channel") == 4 else "ipv6"
        if self.kind == "static":
            routes = field(self.settings, "routes") or []
            if routes:
                return "ipv%d" % syntax.network(field(routes[0], "network")).version
        return "ipv4"

    def channel(self, family, settings):
        if self.kind == "ospf":
            if self.ospf_version() == 2 and family != "ipv4":
                raise ValueError("OSPF version 2 carries IPv4 only")
        self.family = family
        self.put(1, "%s {" % family)
        for direction in ("import", "export"):
            rule = self.rule(direction, settings.get(direction), settings.get(direction + "_filter"))
            if rule is not None:
                self.put(2, "%s %s;" % (direction, rule))
        if "preference" in settings:
            self.put(2, "preference %d;" % syntax.preference(settings["preference"]))
        if "table" in settings:
            self.put(2, "table %s;" % syntax.symbol(settings["table"]))
        if self.kind == "bgp":
            self.bgp_channel(family, settings)
        elif any(key in settings for key in BGP_CHANNEL_KEYS):
            raise ValueError("only a BGP channel has %s" % ", ".join(k for k in BGP_CHANNEL_KEYS if k in settings))
        self.put(1, "};")

    @staticmethod
    def rule(direction, mode, filter_name):
        if mode is None:
            if filter_name is not None:
                raise ValueError("a %s filter without %s filter" % (direction, direction))
            return None
        if not isinstance(mode, str):
            raise ValueError("not an %s rule: %r" % (direction, mode))
        words = mode.split(" ")
        if words[0] == "filter" and len(words) == 2:
            if filter_name is not None and filter_name != words[1]:
                raise ValueError("two %s filters: %r and %r" % (direction, words[1], filter_name))
            return "filter %s" % syntax.symbol(words[1])
        syntax.choice(mode, ("all", "none", "filter"), direction)
        if mode == "filter":
            if filter_name is None:
                raise ValueError("%s filter without a filter name" % direction)
            return "filter %s" % syntax.symbol(filter_name)
        if filter_name is not None:
            raise ValueError("a %s filter is only used with %s filter" % (direction, direction))
        return mode

    def bgp_channel(self, family, settings):
        if "gateway" in settings:
            self.put(2, "gateway %s;" % syntax.choice(settings["gateway"], ("direct", "recursive"), "gateway"))
        if "next_hop_address" in settings:
            self.put(2, "next hop address %s;" % syntax.address(settings["next_hop_address"], _version_of(family)))
        if "next_hop_self" in settings:
            self_rule = settings["next_hop_self"]
            if self_rule is True or self_rule == "":
                self.put(2, "next hop self;")
            elif self_rule in ("ebgp", "ibgp"):
                self.put(2, "next hop self %s;" % self_rule)
            elif self_rule is not False:
                raise ValueError("not a next hop self rule: %r" % (self_rule,))
        if "igp_table" in settings:
            self.put(2, "igp table %s;" % syntax.symbol(settings["igp_table"]))

    # ------------------------------------------------------------------ kinds

    def settings_kernel(self):
        kernel = self.settings
        if kernel is None:
            return
        if field(kernel, "learn") is not None:
            self.put(1, "learn %s;" % syntax.yes_no(field(kernel, "learn")))
        if field(kernel, "persist") is not None:
            self.put(1, "persist %s;" % syntax.yes_no(field(kernel, "persist")))
        if field(kernel, "scan_time") is not None:
            self.put(1, "scan time %d;" % syntax.integer(field(kernel, "scan_time"), 1, 86400, "scan time"))
        if field(kernel, "metric") is not None:
            self.put(1, "metric %d;" % syntax.integer(field(kernel, "metric"), 0, syntax.MAX_U32, "metric"))
        if field(kernel, "kernel_table") is not None:
            table = syntax.integer(field(kernel, "kernel_table"), 1, syntax.MAX_U32, "kernel table")
            self.put(1, "kernel table %d;" % table)

    def settings_static(self):
        routes = field(self.settings, "routes") or []
        family = getattr(self, "family", None)
        for route in routes:
            net = syntax.network(field(route, "network"))
            if family is not None and net.version != _version_of(family):
                raise ValueError("route %s is not of the protocol's family" % net)
            destination = field(route, "destination")
            syntax.choice(destination, ("interface", "gateway", "blackhole", "unreachable", "prohibit"), "destination")
            if destination == "interface":
                self.put(1, 'route %s via %s;' % (net, syntax.quoted_ifname(field(route, "interface"))))
            elif destination == "gateway":
                self.put(1, "route %s via %s;" % (net, syntax.address(field(route, "gateway"), net.version)))
            else:
                self.put(1, "route %s %s;" % (net, destination))

    def ospf_version(self):
        version = field(self.settings, "version")
        if version is None:
            return 2 if field(self.settings, "channel") == 4 else 3
        return syntax.choice(version, (2, 3), "OSPF version")

    def settings_ospf(self):
        areas = field(self.settings, "areas") or []
        if not areas:
            raise ValueError("an OSPF protocol needs at least one area")
        for area in areas:
            area_id = field(area, "id", 0)
            if isinstance(area_id, int) and not isinstance(area_id, bool):
                area_text = str(syntax.integer(area_id, 0, syntax.MAX_U32, "area id"))
            else:
                area_text = str(syntax.address(area_id, 4))
            self.put(1, "area %s {" % area_text)
            for entry in field(area, "interfaces") or []:
                names = field(entry, "interfaces") or []
                if not names:
                    continue
                options = []
                if field(entry, "cost") is not None:
                    options.append("cost %d;" % syntax.integer(field(entry, "cost"), 1, 65535, "cost"))
                if field(entry, "type") is not None:
                    options.append("type %s;" % syntax.choice(field(entry, "type"), ("broadcast", "ptp", "nbma", "ptmp"), "type"))
                self.interface_block(2, names, options)
            self.put(1, "};")

    def settings_babel(self):
        for entry in field(self.settings, "interfaces") or []:
            names = field(entry, "interfaces") or []
            if not names:
                continue
            options = []
            if field(entry, "type") is not None:
                options.append("type %s;" % syntax.choice(field(entry, "type"), ("wired", "wireless"), "type"))
            if field(entry, "rxcost") is not None:
                options.append("rxcost %d;" % syntax.integer(field(entry, "rxcost"), 1, 65535, "rxcost"))
            if field(entry, "port") is not None:
                options.append("port %d;" % syntax.port(field(entry, "port")))
            self.interface_block(1, names, options)

    def interface_block(self, depth, names, options):
        quoted = ", ".join(syntax.quoted_ifname(name) for name in names)
        if not options:
            self.put(depth, "interface %s;" % quoted)
            return
        self.put(depth, "interface %s {" % quoted)
        for option in options:
            self.put(depth + 1, option)
        self.put(depth, "};")

    def settings_bgp(self):
        bgp = self.settings
        if bgp is None:
            raise ValueError("a BGP protocol without its BGP settings")
        get = reader(bgp)
        local, neighbor = get("local"), get("neighbor")
        if local is None or neighbor is None:
            raise ValueError("a BGP protocol needs its local and neighbour ends")
        local_ip = field(local, "ip")
        local_ip = syntax.address(local_ip) if local_ip is not None else None
        parts = ["local"]
        if local_ip is not None:
            parts.append(str(local_ip))
        parts += self.endpoint_tail(local)
        self.put(1, " ".join(parts) + ";")
        neighbor_get = reader(neighbor)
        neighbor_ip, neighbor_range = neighbor_get("ip"), neighbor_get("range")
        if neighbor_ip is not None:
            remote = syntax.address(neighbor_ip)
            parts = ["neighbor", str(remote)]
        elif neighbor_range is not None:
            remote = syntax.network(neighbor_range)
            parts = ["neighbor", "range", str(remote)]
        else:
            raise ValueError("a BGP neighbour needs an address or a range")
        if local_ip is not None and local_ip.version != remote.version:
            raise ValueError("the local address is not of the neighbour's family")
        parts += self.endpoint_tail(neighbor)
        self.put(1, " ".join(parts) + ";")
        if get("interface") is not None:
            self.put(1, "interface %s;" % syntax.quoted_ifname(get("interface")))
        direct, multihop = get("direct"), get("multihop")
        if direct is not None and syntax.yes_no(direct) == "yes":
            if multihop is not None:
                raise ValueError("a BGP session is either direct or multihop")
            self.put(1, "direct;")
        elif multihop is not None:
            self.put(1, "multihop %d;" % syntax.integer(multihop, 1, 255, "multihop"))
        for key, words in (
            ("connect_delay_time", "connect delay time"),
            ("connect_retry_time", "connect retry time"),
        ):
            self.timer(get, key, words)
        wait = get("error_wait_time")
        if wait is not None:
            if not isinstance(wait, (list, tuple)) or len(wait) != 2:
                raise ValueError("error wait time is two times: %r" % (wait,))
            low, high = (syntax.integer(item, 0, 65535, "time") for item in wait)
            self.put(1, "error wait time %d, %d;" % (low, high))
        for key, words in (
            ("hold_time", "hold time"),
            ("startup_hold_time", "startup hold time"),
            ("keepalive_time", "keepalive time"),
        ):
            self.timer(get, key, words)
        if get("strict_bind") is not None:
            self.put(1, "strict bind %s;" % syntax.yes_no(get("strict_bind")))

    def timer(self, get, key, words):
        item = get(key)
        if item is not None:
            self.put(1, "%s %d;" % (words, syntax.integer(item, 0, 65535, "time")))

    @staticmethod
    def endpoint_tail(endpoint):
        get = reader(endpoint)
        parts = []
        if get("port") is not None:
            parts += ["port", str(syntax.port(get("port")))]
        if get("asn") is None:
            raise ValueError("a BGP end needs its AS number")
        parts += ["as", str(syntax.asn(get("asn")))]
        return parts

