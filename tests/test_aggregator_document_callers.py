"""The aggregator's v2 document and the caller's objects: a caller that
loaded the aggregator with its current bonds and their relations
(`privatewan_prefetch`) finds its objects as they were after the build, and
rows stored before or after the build show where they are read."""
import gc
from unittest import mock

import pytest
from django.apps import apps

import factories
from test_fleet_query_counts import items
from ovcore.models.bond import Bond
from ovnode.models.aggregator import Aggregator

pytestmark = pytest.mark.django_db

Space = apps.get_model("ovcore.Space")
MANAGERS = ["objects", "privatewan_prefetch"]


@pytest.fixture
def agg():
    """An aggregator whose bonds have legs with addressings, connected IPs
    with services, routes and a gateway, in a managed mesh and in a space
    meshed through routers."""
    agg = factories.aggregator()
    mesh, routed = factories.space(), factories.space()
    factories.private_wan(mesh)
    factories.private_wan(routed, mode="with_pwan_routers")
    gateway = factories.outbound_gateway()
    for space in (mesh, routed, mesh):
        bond = factories.bond(agg, space=space)
        factories.interface_leg(bond, addressings=("dhcp",))
        factories.mobilebroadband_leg(bond)
        cip = factories.connected_ip(bond, outboundgateway=gateway)
        factories.model("ovcore.RouterAdvertisementService").objects.create(connectedip=cip, prefix="2001:db8:1::/64")
        factories.route(bond)
    factories.bond(factories.aggregator(), space=mesh)  # the space's, not this aggregator's
    factories.ethernet_interface(agg, space=mesh)
    factories.aggregator_protocol(agg, routed)
    return agg


def loaded_relations(root, beyond=None):
    """Every related object and set loaded on `root` and on what is loaded
    with it, not passing through `beyond`: {(model, pk, relation): what it
    holds}."""
    found, seen, pending = {}, {id(beyond)}, [root]
    while pending:
        obj = pending.pop()
        if obj is None or id(obj) in seen or not hasattr(obj, "_state"):
            continue
        seen.add(id(obj))
        key = (type(obj).__name__, obj.pk)
        for name, value in obj._state.fields_cache.items():
            found[key + (name,)] = None if value is None else (type(value).__name__, value.pk, id(value))
            pending.append(value)
        for name, rows in obj.__dict__.get("_prefetched_objects_cache", {}).items():
            found[key + ("set " + name,)] = [id(row) for row in rows]
            pending.extend(rows)
    return found


@pytest.mark.parametrize("load, bond_entries", [
    (lambda pk: Aggregator.privatewan_prefetch.get(pk=pk), 10),
    # interfaces without their kinds and space, protocols without their space
    (lambda pk: Aggregator.objects.prefetch_related("current_bonds", "interfaces", "aggregatorprotocol_set").get(
        pk=pk), 2),
], ids=["privatewan_prefetch", "sets alone"])
def test_the_loaded_relations_are_the_callers_after_the_build(agg, load, bond_entries):
    """Loaded with its bonds, the aggregator, its bonds and their rows
    hold what the caller loaded, no more, after a build and after a build
    that failed."""
    loaded = load(agg.pk)
    before = loaded_relations(loaded)
    # the caller's bonds came with their relations
    assert len([k for k in before if k[0] == "Bond"]) > bond_entries
    for expand in (True, False):
        loaded.get_config_dict_v2(expand)
        assert loaded_relations(loaded) == before
    with mock.patch.object(Bond, "get_config_dict_v2", side_effect=LookupError("bond")):
        with pytest.raises(LookupError):
            loaded.get_config_dict_v2()
    assert loaded_relations(loaded) == before


@pytest.mark.parametrize("lookups, sees_new_addressing", [
    (("leg_set",), True),
    (("leg_set__interfaceleg", "leg_set__mobilebroadbandleg"), True),
    (("leg_set__interfaceleg__addressing",), False),  # the caller's own view of them
])
def test_a_bond_document_leaves_the_callers_legs_as_found(agg, lookups, sees_new_addressing):
    """Legs the caller loaded with the bond keep what the caller loaded on
    them, and an addressing stored after a build is in the next one unless
    the caller loaded the addressings."""
    bond_id = Bond.objects.filter(current_aggregator=agg).order_by("id").values_list("id", flat=True)[0]
    loaded = Bond.objects.prefetch_related(*lookups).get(pk=bond_id)

    def on_legs():
        return [loaded_relations(leg, beyond=loaded) for leg in loaded.leg_set.all()]

    before = on_legs()
    assert len(before) == 2
    for for_aggregator in (True, False):
        loaded.get_config_dict_v2(for_aggregator=for_aggregator)
        assert on_legs() == before
    STORES["leg addressing"](loaded)
    statics = [a["ip"] for a in loaded.get_config_dict_v2()["static_addressings"]]
    assert ("198.51.100.9/24" in statics) == sees_new_addressing
    assert on_legs() == before


@pytest.mark.parametrize("enabled", [True, False])
def test_the_cycle_collector_is_as_the_caller_set_it_after_a_build(agg, enabled):
    """A build, and one that failed, leaves the collector on or off as the
    caller set it, during the build as after it."""
    was = gc.isenabled()
    try:
        (gc.enable if enabled else gc.disable)()
        loaded = Aggregator.privatewan_prefetch.get(pk=agg.pk)
        for build in (loaded.get_config_dict_v1, loaded.get_config_dict_v2):
            build()
            assert gc.isenabled() == enabled
        with mock.patch.object(Bond, "get_config_dict_v2", side_effect=LookupError("bond")):
            with pytest.raises(LookupError):
                loaded.get_config_dict_v2()
        assert gc.isenabled() == enabled
    finally:
        (gc.enable if was else gc.disable)()


def by_id(docs):
    return sorted(docs, key=lambda d: d["id"])


def first_cip(bond):
    return bond.connectedip_set.order_by("id").first()


# Rows a bond gains; whether the caller loaded that relation with its bonds
# decides whether the caller's own bond documents show it.
STORES = {
    "public connected IP": lambda bond: factories.connected_ip(bond, ip="10.199.3.1/24"),
    "public route": lambda bond: factories.route(bond, network="172.31.77.0/24"),
    "router advertisement": lambda bond: factories.model("ovcore.RouterAdvertisementService").objects.create(prefix="2001:db8:9::/64",
        connectedip=first_cip(bond)),
    "DNS cache service": lambda bond: factories.model("ovcore.DNSCacheService").objects.create(bond=bond),
    "dnsmasq service": lambda bond: factories.model("ovcore.DnsmasqService").objects.create(
        connectedip=first_cip(bond)),
    "leg addressing": lambda bond: factories.model("ovcore.StaticAddressing").objects.create(
        leg=bond.leg_set.order_by("id").first().interfaceleg, ip="198.51.100.9/24", gateway="198.51.100.1"),
}


PUBLIC = {"public connected IP": "10.199.3.0/24", "public route": "172.31.77.0/24"}


@pytest.mark.parametrize("when", ["between load and build", "after the build"])
@pytest.mark.parametrize("manager", MANAGERS)
@pytest.mark.parametrize("store", STORES)
def test_rows_stored_around_the_build(agg, store, manager, when):
    """The rules read the bonds as stored when the document is built; the
    bond documents, in the wrapper and built later from the caller's bonds,
    are those of bonds loaded the caller's way at the same moment and never
    used for a build."""
    loaded, twin = (getattr(Aggregator, manager).get(pk=agg.pk) for _ in range(2))
    bond = Bond.objects.filter(current_aggregator=agg).order_by("id").first()
    if when == "between load and build":
        STORES[store](bond)
    doc = loaded.get_config_dict_v2()
    in_wrapper = [b.get_config_dict_v2(for_aggregator=True) for b in twin.current_bonds.all()]
    rules_now = Aggregator.objects.get(pk=agg.pk).get_config_dict_v2(False)["ip_rules"]
    if when == "after the build":
        STORES[store](bond)

    assert items(doc["aggregator"]["ip_rules"]) == items(rules_now)
    if when == "between load and build" and store in PUBLIC:
        assert {"priority": 800, "from": PUBLIC[store], "to": None, "iif": "tun%d" % bond.id,
                "table": 254} in doc["aggregator"]["ip_rules"]
    # (bonds of one space have no order among themselves)
    assert items(by_id(doc["bonds"])) == items(by_id(in_wrapper))
    # the bonder's form: every relation the bond documents read
    later = [b.get_config_dict_v2() for b in loaded.current_bonds.all()]
    assert items(by_id(later)) == items(by_id([b.get_config_dict_v2() for b in twin.current_bonds.all()]))


@pytest.mark.parametrize("manager", MANAGERS)
def test_dns_services_stored_after_the_build_reach_the_bonders_document(agg, manager):
    loaded = getattr(Aggregator, manager).get(pk=agg.pk)
    loaded.get_config_dict_v2()
    bond = loaded.current_bonds.all()[0]
    cache = factories.model("ovcore.DNSCacheService").objects.create(bond=bond)
    dnsmasq = factories.model("ovcore.DnsmasqService").objects.create(connectedip=first_cip(bond))
    doc = bond.get_config_dict_v2()
    assert [s["id"] for s in doc["dns_cache_services"]] == [cache.id]
    assert [s["id"] for s in doc["dnsmasq_services"]] == [dnsmasq.id]


@pytest.mark.parametrize("manager", MANAGERS)
def test_the_spaces_bonds_are_all_of_them(agg, manager):
    """The space documents may read a space's bonds: they are every bond of
    the space, not only those running on this aggregator."""
    seen = {}

    def space_document(self):
        seen[self.id] = sorted(b.id for b in self.bonds.all())
        return {"id": self.id}

    with mock.patch.object(Space, "get_config_dict_v2", space_document):
        doc = getattr(Aggregator, manager).get(pk=agg.pk).get_config_dict_v2()
    assert [s["id"] for s in doc["spaces"]] == sorted(seen)
    assert seen == {s: sorted(Bond.objects.filter(space_id=s).values_list("id", flat=True)) for s in seen}
    assert any(len(ids) > Bond.objects.filter(space_id=s, current_aggregator=agg).count() for s, ids in seen.items())


@pytest.fixture
def accounted(agg):
    """The aggregator's first bond, with a flow collector: its document then
    shows its bonder's VPN address and debug flag."""
    bond = Bond.objects.filter(current_aggregator=agg).order_by("id").first()
    Bonder = apps.get_model("ovnode.Bonder")
    Bonder.objects.filter(pk=bond.bonder_id).update(openvpn_ip="10.8.0.5", debug=False)
    collector = apps.get_model("flowcollection.FlowCollector").objects.create(
        name="fc", address="198.51.100.1", source="vpn", space=bond.space)
    bond.flow_collectors.add(collector)
    return bond


def bonder_reads(sqls):
    return [sql for sql in sqls if 'FROM "ovnode_bonder"' in sql]


@pytest.mark.parametrize("moved", [False, True], ids=["same bonder", "moved to another bonder"])
def test_the_callers_bonds_take_the_bonder_the_rules_read(agg, accounted, moved):
    """Through `privatewan_prefetch` the bond documents take each bond's
    bonder from the rules' read of the bonds, without a read of their own,
    unless the stored bond names another bonder than the caller's: the
    caller's bond keeps its own."""
    from django.db import connection
    from django.test.utils import CaptureQueriesContext

    loaded, twin = (Aggregator.privatewan_prefetch.get(pk=agg.pk) for _ in range(2))
    if moved:
        other = factories.bonder(openvpn_ip="10.8.0.99", debug=True)
        Bond.objects.filter(pk=accounted.pk).update(bonder=other)
    with CaptureQueriesContext(connection) as seen:
        doc = loaded.get_config_dict_v2()
    assert len(bonder_reads(q["sql"] for q in seen.captured_queries)) == (1 if moved else 0)
    ours = next(d for d in doc["bonds"] if d["id"] == accounted.pk)
    assert "10.8.0.5" in ours["uacctd_configuration"]
    assert items(ours) == items(
        next(b for b in twin.current_bonds.all() if b.pk == accounted.pk).get_config_dict_v2(for_aggregator=True))
    assert all("bonder" not in b._state.fields_cache for b in loaded.current_bonds.all())


@pytest.mark.parametrize("touched", ["first", "last"])
def test_relations_the_caller_loaded_on_some_bonds_only(agg, touched):
    """A caller that read a relation of one of its bonds (its bonder, its
    space) costs the build the same statements as one that read none: the
    rest are loaded together, not one bond at a time, and the document is
    the same."""
    from django.db import connection
    from django.test.utils import CaptureQueriesContext

    def build(touch):
        loaded = Aggregator.objects.prefetch_related("current_bonds").get(pk=agg.pk)
        if touch:
            bonds = sorted(loaded.current_bonds.all(), key=lambda b: b.pk)
            bond = bonds[0 if touched == "first" else -1]
            bond.bonder, bond.space
        with CaptureQueriesContext(connection) as seen:
            doc = loaded.get_config_dict_v2()
        return doc, len(seen.captured_queries)

    (expected, untouched), (doc, count) = build(False), build(True)
    assert count == untouched
    assert items(by_id(doc["bonds"])) == items(by_id(expected["bonds"]))


def rich_aggregator():
    """Another aggregator like the fixture's, with bonds of its own."""
    other = factories.aggregator()
    space = factories.space()
    factories.private_wan(space)
    for n in range(2):
        bond = factories.bond(other, space=space)
        factories.interface_leg(bond, addressings=("static",))
        cip = factories.connected_ip(bond, ip="10.77.%d.1/24" % n)
        factories.model("ovcore.RouterAdvertisementService").objects.create(connectedip=cip,
                                                                             prefix="2001:db8:7%d::/64" % n)
        factories.route(bond, network="172.30.%d.0/24" % n)
    factories.bond(other, space=space)  # a bond without any related row
    return other


@pytest.mark.parametrize("manager", MANAGERS)
def test_bond_documents_of_one_build_after_another_are_each_bonds_own(agg, manager):
    """The related rows a build reads for its bonds are each bond's own,
    whichever aggregator was built before in the process."""
    other = rich_aggregator()
    for target in (agg, other, agg, other):
        loaded = getattr(Aggregator, manager).get(pk=target.pk)
        doc = loaded.get_config_dict_v2()
        own = [b.get_config_dict_v2(for_aggregator=True)
               for b in Bond.objects.filter(current_aggregator=target).order_by("id")]
        assert items(by_id(doc["bonds"])) == items(own)


@pytest.mark.django_db(transaction=True)
def test_documents_built_in_several_threads_at_once_are_each_aggregators_own():
    """Statements kept for the process serve every thread's connection."""
    import threading

    from django.db import connections

    aggregators = [rich_aggregator() for _ in range(2)]
    expected = {a.pk: Aggregator.privatewan_prefetch.get(pk=a.pk).get_config_dict_v2() for a in aggregators}
    expected_plain = {a.pk: Aggregator.objects.get(pk=a.pk).get_config_dict_v2() for a in aggregators}
    failures, start = [], threading.Barrier(4)

    def build(n):
        try:
            start.wait()
            for round_ in range(3):
                agg = aggregators[(n + round_) % 2]
                for manager, wanted in (("privatewan_prefetch", expected), ("objects", expected_plain)):
                    doc = getattr(Aggregator, manager).get(pk=agg.pk).get_config_dict_v2()
                    if items(by_id(doc["bonds"])) != items(by_id(wanted[agg.pk]["bonds"])) or \
                            items(doc["aggregator"]) != items(wanted[agg.pk]["aggregator"]):
                        failures.append((n, round_, manager))
        except Exception as e:  # reported below, with the thread's number
            failures.append((n, repr(e)))
        finally:
            connections.close_all()

    threads = [threading.Thread(target=build, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
