"""Small builders of stored rows for tests: each takes only what a test
needs to vary and fills the rest."""
import ipaddress
import itertools

from django.apps import apps

_seq = itertools.count(1)


# Default names carry the sequence number zero-filled: the models order
# their rows by name (the space tree numbers its children in name order),
# and "agg10" sorting before "agg9" would make the order of a test's rows
# hang on how many rows its worker had made before.
def _numbered(prefix, n):
    return "%s%06d" % (prefix, n)


# Default aggregator addresses come from a range that no test writes
# literally (198.18.0.0/15), so that a made-up address never stands on one
# that a test gives on purpose, nor repeats within a test process.
_AGGREGATOR_IPS = ipaddress.IPv4Network("198.18.0.0/15")


def _aggregator_ip(n):
    return str(_AGGREGATOR_IPS[n % (_AGGREGATOR_IPS.num_addresses - 2) + 1])


def model(label):
    return apps.get_model(label)


def root_space():
    from ovcore.space import get_root_space_id

    return model("ovcore.Space").objects.get(pk=get_root_space_id())


def space(name=None, key=None, parent=None):
    n = next(_seq)
    return model("ovcore.Space").objects.create(
        name=name or _numbered("space", n), key=key or "s%d" % n, parent=parent or root_space()
    )


def routing_group(name=None):
    return model("ovcore.RoutingGroup").objects.create(name=name or _numbered("rg", next(_seq)))


def aggregator(name=None, space=None, routing_group_=None, ip=None, **fields):
    n = next(_seq)
    agg = model("ovnode.Aggregator")(
        name=name or _numbered("agg", n),
        ip=ip or _aggregator_ip(n),
        routing_group=routing_group_ or routing_group(),
        **({"space": space} if space else {}),
        **fields,
    )
    if "id" in fields:
        # The aggregator's save reads the stored row of an instance that
        # has an id; a fixture with a chosen id has none yet.
        from django.db import models

        models.Model.save(agg)
    else:
        agg.save()
    return agg


def bonder(name=None, **fields):
    b = model("ovnode.Bonder")(name=name or _numbered("bonder", next(_seq)), **fields)
    b.save()
    return b


def bond(aggregator_=None, bonder_=None, space=None, tunnel_subnet=None, **fields):
    """A stored bond; the subnet is set directly, as the allocator would.
    The row is written as the framework writes it (its receivers run), but
    without the bond's own save and its announcements to aggregators,
    spaces and the bonder: a fixture is not a change that others react to."""
    n = next(_seq)
    agg = aggregator_ or aggregator()
    b = model("ovcore.Bond")(
        aggregator=agg,
        current_aggregator=fields.pop("current_aggregator", agg),
        bonder=bonder_ or bonder(),
        tunnel_subnet=tunnel_subnet or "100.64.%d.%d" % (n // 128, (n % 128) * 2),
        **({"space": space} if space else {}),
        **fields,
    )
    store(b)
    return b


def store(bond_):
    """Writes a bond's row as the framework writes it, its receivers
    included, without the bond's own save and its announcements to
    aggregators, spaces and the bonder: a fixture is not a change that
    others react to. A bond with a chosen id that is not stored yet is
    written as fixtures are loaded (raw), since a save of a bond with an id
    reads its stored row first."""
    Bond = model("ovcore.Bond")
    if bond_.pk is not None and not Bond.objects.filter(pk=bond_.pk).exists():
        from django.utils import timezone

        if bond_.bond_status_id is None:
            bond_.bond_status = model("ovcore.BondStatus").objects.create()
        # A raw write takes the time stamps as they are.
        bond_.created = bond_.modified = timezone.now()
        bond_.save_base(raw=True)
    else:
        super(Bond, bond_).save()
    return bond_


def leg(bond_=None, **fields):
    """A stored leg of `bond_` (a new bond by default)."""
    return model("ovcore.Leg").objects.create(bond=bond_ or bond(), **fields)


def node_status(node, **values):
    """Stores status values (version, openvpn_connected, ...) on the status
    row of a bonder or aggregator; the node reads them through its row."""
    status = node.status_subclass
    for name, value in values.items():
        setattr(status, name, value)
    status.save()
    return node


ADDRESSING_MODELS = {"dhcp": "ovcore.DHCPAddressing", "autoipv6": "ovcore.AutoIPv6Addressing",
                     "static": "ovcore.StaticAddressing", "pppoe": "ovcore.PPPoEAddressing"}
ADDRESSING_FIELDS = {"static": {"ip": "198.51.100.2/24", "gateway": "198.51.100.1"},
                     "pppoe": {"username": "user", "password": "secret"}}


def interface_leg(bond_, addressings=(), **fields):
    """A stored interface leg of `bond_` with one addressing per kind named
    in `addressings` ("dhcp", "autoipv6", "static", "pppoe"), in that order."""
    leg = model("ovcore.InterfaceLeg").objects.create(bond=bond_, **fields)
    for kind in addressings:
        model(ADDRESSING_MODELS[kind]).objects.create(leg=leg, **ADDRESSING_FIELDS.get(kind, {}))
    return leg


def mobilebroadband_leg(bond_, **fields):
    return model("ovcore.MobileBroadbandLeg").objects.create(bond=bond_, **fields)


LEGACY_LEG_MODELS = {"dhcp": "ovcore.DHCPLeg", "pppoe": "ovcore.PPPoELeg", "static": "ovcore.StaticLeg",
                     "mobile_broadband": "ovcore.LegacyMobileBroadbandLeg"}
LEGACY_LEG_FIELDS = {"pppoe": {"username": "user"}, "static": {"ip": "198.51.100.2/24"}}


def legacy_leg(kind, bond_, **fields):
    """A stored version 1 leg of `kind` ("dhcp", "pppoe", "static", "mobile_broadband")."""
    return model(LEGACY_LEG_MODELS[kind]).objects.create(
        bond=bond_, **{**LEGACY_LEG_FIELDS.get(kind, {}), **fields})


def outbound_gateway(mode="gateway-via-bonder", routing_groups=1):
    """A gateway with one assignment to each of `routing_groups` new routing groups."""
    n = next(_seq)
    gateway = model("ovcore.OutboundGateway").objects.create(name=_numbered("gw", n), mode=mode)
    for i in range(routing_groups):
        model("ovcore.RoutingGroupOutboundGatewayAssignment").objects.create(
            outbound_gateway=gateway, routing_group=routing_group(), gateway_ip="203.0.113.%d" % (i + 1))
    return gateway


def connected_ip(bond_, ip=None, **fields):
    n = next(_seq)
    return model("ovcore.ConnectedIP").objects.create(bond=bond_, ip=ip or "10.%d.%d.1/24" % (n // 250, n % 250),
                                                      **fields)


def route(bond_, network=None, **fields):
    n = next(_seq)
    return model("ovcore.Route").objects.create(
        bond=bond_, network=network or "172.16.%d.0/24" % (n % 250), **fields)


def classification_profile(name=None):
    return model("classify.ClassificationProfile").objects.create(name=name or _numbered("cp", next(_seq)))


def cpe_nat_ip(bond_, ip, **fields):
    return model("ovcore.CpeNatIP").objects.create(bond=bond_, ip=ip, **fields)


def with_status(agg, **fields):
    """`agg` loaded afresh after writing `fields` to its status row (the
    monitor writes these; the node base reads them from the stored row)."""
    Aggregator = model("ovnode.Aggregator")
    model("ovnode.AggregatorStatus").objects.filter(pk=agg.aggregator_status_id).update(**fields)
    return Aggregator.objects.get(pk=agg.pk)


def private_wan(space_, enabled=True, mode="managed_mesh"):
    """Sets the private WAN settings of `space_` and returns them. They are
    stored as a fixture would be, without the plan save's propagation to the
    nodes of the space."""
    plan = space_.private_wan
    plan.enabled, plan.mode = enabled, mode
    type(plan).objects.filter(pk=plan.pk).update(enabled=enabled, mode=mode)
    return plan


def ethernet_interface(node, ifname=None, space=None, **fields):
    return model("ovcore.EthernetInterface").objects.create(
        node=node, ifname=ifname or _numbered("eth", next(_seq)), space=space, **fields
    )


def space_vlan_interface(agg, space_, ipv4_pool=None, ipv6_pool=None, **fields):
    """A space VLAN interface of `agg` in `space_`, with a VLAN assignment of
    the aggregator's routing group holding the given pools."""
    assignments = model("ovcore.SpaceRoutingGroupVLANAssignment").objects
    # 101-3999, free in the group: tests write their own small ids and ids
    # from 4000 up.
    used = set(assignments.filter(routing_group=agg.routing_group).values_list("vlan_id", flat=True))
    vlan_id = next(_seq) % 3899 + 101
    while vlan_id in used:
        vlan_id = vlan_id + 1 if vlan_id < 3999 else 101
    assignment = assignments.create(
        mesh_plan=space_.private_wan, routing_group=agg.routing_group, vlan_id=vlan_id,
        ipv4_address_pool=ipv4_pool, ipv6_address_pool=ipv6_pool,
    )
    trunk = ethernet_interface(agg, managed_trunk_interface=True)
    tag = assignment.vlan_id
    return model("ovcore.SpaceVLANInterface").objects.create(
        node=agg, aggregator=agg, space=space_, ifname="%s.%d" % (trunk.ifname, tag), vlan_tag=tag,
        ethernet_interface=trunk, space_routing_group_vlan_assignment=assignment, **fields
    )


def aggregator_protocol(agg, space_=None, **fields):
    return model("dynamic_routing.AggregatorProtocol").objects.create(
        aggregator=agg, space=space_, protocol=fields.pop("protocol", "static"),
        table_id=fields.pop("table_id", 100), **fields
    )


def qos_profile(name=None, classes=0):
    """A QoS profile with `classes` traffic classes, each with one packet filter."""
    profile = model("ovqos.Profile").objects.create(name=name or _numbered("qos", next(_seq)))
    for _ in range(classes):
        traffic_class = profile.trafficclass_set.create()
        traffic_class.packetfilter_set.create()
    return profile
