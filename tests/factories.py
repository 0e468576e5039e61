"""Small builders of stored rows for tests: each takes only what a test
needs to vary and fills the rest."""
import itertools

from django.apps import apps

_seq = itertools.count(1)


def model(label):
    return apps.get_model(label)


def root_space():
    from ovcore.space import get_root_space_id

    return model("ovcore.Space").objects.get(pk=get_root_space_id())


def space(name=None, key=None, parent=None):
    n = next(_seq)
    return model("ovcore.Space").objects.create(
        name=name or "space%d" % n, key=key or "s%d" % n, parent=parent or root_space()
    )


def routing_group(name=None):
    return model("ovcore.RoutingGroup").objects.create(name=name or "rg%d" % next(_seq))


def aggregator(name=None, space=None, routing_group_=None, ip=None, **fields):
    n = next(_seq)
    agg = model("ovnode.Aggregator")(
        name=name or "agg%d" % n,
        ip=ip or "192.0.2.%d" % (n % 250 + 1),
        routing_group=routing_group_ or routing_group(),
        **({"space": space} if space else {}),
        **fields,
    )
    agg.save()
    return agg


def bonder(name=None, **fields):
    b = model("ovnode.Bonder")(name=name or "bonder%d" % next(_seq), **fields)
    b.save()
    return b


def bond(aggregator_=None, bonder_=None, space=None, tunnel_subnet=None, **fields):
    """A stored bond; the subnet is set directly, as the allocator would."""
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
    b.save()
    return b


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


def connected_ip(bond_, ip, **fields):
    return model("ovcore.ConnectedIP").objects.create(bond=bond_, ip=ip, **fields)


def route(bond_, network, **fields):
    return model("ovcore.Route").objects.create(bond=bond_, network=network, **fields)


def cpe_nat_ip(bond_, ip, **fields):
    return model("ovcore.CpeNatIP").objects.create(bond=bond_, ip=ip, **fields)
