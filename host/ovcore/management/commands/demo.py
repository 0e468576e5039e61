"""The demonstration: builds a small sample through the models and prints
what they produce. Safe to run again on the same database."""
import sys

from django.core.management.base import BaseCommand
from django.db import transaction


SECRET_KEYS = {"tunnel_hmac_key", "password", "wireguard_key", "preseed_root_password"}


def masked(value):
    """The document with its secrets hidden: nodes download them, but a
    demonstration has no business printing them."""
    if isinstance(value, dict):
        return {k: ("(hidden)" if k in SECRET_KEYS and v else masked(v)) for k, v in value.items()}
    if isinstance(value, list):
        return [masked(v) for v in value]
    return value


def columns(words, width=96):
    """The words in as many columns as fit the width, read down each column."""
    cell = max(map(len, words)) + 2
    count = max(1, width // cell)
    rows = -(-len(words) // count)
    return [
        "".join(word.ljust(cell) for word in words[row::rows]).rstrip()
        for row in range(rows)
    ]


class Command(BaseCommand):
    help = "Builds a small sample network through the models and prints what they produce."

    def handle(self, *args, **options):
        from ovcore.models import bond

        out = self.stdout
        out.write("== defaults a new bond starts with (bond module constants)")
        for name, label in (
            ("DEFAULT_IDMPQ_W", "weight of the IDMPQ balancing"),
            ("DEFAULT_REGULAR_LEG_PING_TIME", "ms between pings on a regular leg"),
            ("DEFAULT_REGULAR_LEG_FAIL_TIME", "ms without an answer before a regular leg counts as down"),
            ("DEFAULT_FAILOVER_LEG_PING_TIME", "ms between pings on a failover leg"),
            ("DEFAULT_FAILOVER_LEG_FAIL_TIME", "ms without an answer before a failover leg counts as down"),
            ("TUNNEL_HMAC_KEY_LEN", "characters of a tunnel's HMAC key"),
        ):
            out.write("  %-58s %r  (%s)" % (label, getattr(bond, name), name))
        out.write("  balancing choices: %s" % ", ".join("%s (%s)" % pair for pair in bond.BALANCING_CHOICES))
        out.write("  DTLS priority strings of an encrypted tunnel (GnuTLS syntax):")
        out.write("    aggregator's end, any of the three ciphers:")
        out.write("      " + bond.AGGREGATOR_PRIORITY_STRING)
        for cipher, text in bond.PRIORITY_MAPPINGS.items():
            out.write("    bonder's end, cipher %s:" % cipher)
            out.write("      " + text)

        out.write("== callable defaults of a new bond (read now)")
        out.write("  tunnel_hmac_key: a fresh key of %d characters" % len(bond.default_tunnel_hmac_key()))
        out.write("  qos_profile: %r (none configured)" % bond.default_qos_profile())
        out.write("  leg_mtu_detection_time: every %r hours" % bond.default_leg_mtu_detection_time())
        out.write("  batched_leg_tx: %r" % bond.default_batched_leg_tx())
        out.write("  administrative_profile: %r" % bond.get_default_administrative_profile())

        bond_row, aggregators = self.sample_network(out)
        self.tunnel_subnets(out)
        self.bond_accessors(out, bond_row)
        aggregators_bond = self.bond_documents(out, bond_row)
        self.aggregator_changes(out, aggregators[0])
        self.bonder_documents(out, bond_row.bonder, aggregators_bond)
        self.failover(out, aggregators[0])

        out.write("== a bond status row")
        with transaction.atomic():
            status = bond.BondStatus(upload_rate=1250.5, download_rate=sys.float_info.min / 4)
            out.write("  rates given: upload %r, download %r (a denormal: below floats' normal range)"
                      % (status.upload_rate, status.download_rate))
            status.save()
            stored = bond.BondStatus.objects.get(pk=status.pk)
            out.write("  stored as row %d: upload %r, download %r (the save cleans denormal rates to 0.0)"
                      % (stored.pk, stored.upload_rate, stored.download_rate))
            stored.delete()

    def sample_network(self, out):
        """A space with a routing group, two aggregators and one bond with its
        bonder, stored through the models; found again on later runs."""
        from django.apps import apps

        from ovcore.space import get_root_space_id

        Space = apps.get_model("ovcore", "Space")
        RoutingGroup = apps.get_model("ovcore", "RoutingGroup")
        Aggregator = apps.get_model("ovnode", "Aggregator")
        Bonder = apps.get_model("ovnode", "Bonder")
        Bond = apps.get_model("ovcore", "Bond")

        out.write("== a sample network")
        with transaction.atomic():
            space = Space.objects.filter(key="demo").first()
            if space is None:
                space = Space(name="Demo", key="demo", parent_id=get_root_space_id())
                space.full_clean()
                space.save()
            group, _ = RoutingGroup.objects.get_or_create(name="demo-east")
            aggregators = []
            for name, ip in (("agg-east-1", "198.51.100.1"), ("agg-east-2", "198.51.100.2")):
                agg = Aggregator.objects.filter(name=name).first()
                if agg is None:
                    agg = Aggregator(name=name, ip=ip, space=space, routing_group=group)
                    agg.full_clean(exclude=["aggregator_status"])
                    agg.save()
                aggregators.append(agg)
            bond = Bond.objects.filter(bonder__name="branch-01").first()
            if bond is None:
                # The bond's save creates its bonder, starts it on its primary
                # aggregator and hands it the next tunnel subnet.
                bond = Bond(space=space, aggregator=aggregators[0], secondary_aggregator=aggregators[1])
                bond.full_clean(exclude=["bond_status", "bonder", "current_aggregator", "tunnel_subnet"])
                bond.save()
                bond.bonder.name = "branch-01"
                bond.bonder.save()
        out.write("  space %s (key %s), routing group %s" % (space.name, space.key, group.name))
        for agg in aggregators:
            out.write("  aggregator %s: address %s, status row id %s, failover check every %s s"
                      % (agg, agg.ip, agg.aggregator_status_id, agg.failover_check_interval))
        out.write("  bond %s: primary aggregator %s, secondary %s, tunnel now on %s" % (
            bond, bond.aggregator, bond.secondary_aggregator, bond.current_aggregator))
        out.write("    tunnel subnet %s/31, tunnel security %s, cipher if encrypted %s, balancing %s" % (
            bond.tunnel_subnet, bond.get_tunnel_security_display(), bond.get_encryption_cipher_display(),
            bond.balancing))
        out.write("    status row id %d: upload rate %r, download rate %r (read through the bond)" % (
            bond.bond_status_id, bond.upload_rate, bond.download_rate))
        out.write("  bonder %s (made by the bond's save): status row id %s, tunnel pinned to CPU core %d" % (
            bond.bonder, bond.bonder.bonder_status_id, bond.bonder.tunnel_affinity_core))
        return bond, aggregators

    def tunnel_subnets(self, out):
        """Three allocations in a row climb; the sample bonds are not kept, so
        their entries are taken off the shared list again, as a committed
        save would."""
        from django.apps import apps

        from orvane.caching import get_cache, update_cache

        Bond = apps.get_model("ovcore", "Bond")
        out.write("== tunnel subnets handed out one after another")
        handed = []
        with transaction.atomic():
            for _ in range(3):
                handed.append(Bond.get_next_tunnel_subnet())
            out.write("  allocated %s" % ", ".join(handed))
            out.write("  shared list of subnets handed out, not yet committed: %s" % ", ".join(
                get_cache("tunnel_subnet")))
            transaction.set_rollback(True)
        update_cache("tunnel_subnet", [e for e in get_cache("tunnel_subnet") if e.split("/")[0] not in handed])

    def bond_accessors(self, out, bond):
        from ovcore import capabilities

        out.write("== what the rest of the server reads of bond %s" % bond)
        flags = [name for name in ("CAP_MTU_DETECTION", "CAP_SPEED_DETECTION", "CAP_SCHEDULE_TUNING")
                 if bond.capabilities & getattr(capabilities, name)]
        for name, label, value in (
            ("aggregator_ip", "address of the aggregator the tunnel runs on", bond.aggregator_ip),
            ("aggregator_ipv6", "its IPv6 address", bond.aggregator_ipv6),
            ("aggregator_routing_group", "its routing group (id)", bond.aggregator_routing_group),
            ("private_wan_enabled", "in its space's private WAN", bond.private_wan_enabled),
            ("capabilities", "tunnel features both ends support",
             "%d (%s)" % (bond.capabilities, " | ".join(flags) or "none")),
            ("has_cell_legs", "has mobile broadband legs in use", bond.has_cell_legs),
            ("has_routing_objects", "has connected IPs, CPE NAT IPs or routes", bond.has_routing_objects),
            ("uacctd_enabled", "flow accounting on", bond.uacctd_enabled),
            ("tunnel_authenticate", "tunnel packets signed (HMAC)", bond.tunnel_authenticate),
            ("encryption_enabled", "tunnel encrypted (DTLS)", bond.encryption_enabled),
            ("filter_unrecognized_traffic", "source addresses verified", bond.filter_unrecognized_traffic),
            ("tunnel_bonder_tunnel_ipv6", "bonder's IPv6 tunnel address", bond.tunnel_bonder_tunnel_ipv6),
            ("hostname", "bonder's host name", bond.hostname),
            ("get_version_error()", "aggregators too old for the bonder's software",
             bond.get_version_error() or "no"),
            ("get_public_routed_ipv4_networks()", "public IPv4 networks routed to it",
             ", ".join(str(n) for n in bond.get_public_routed_ipv4_networks()) or "none"),
        ):
            out.write("  %-45s %-34s %s" % (label, name, value))

    def bond_documents(self, out, bond):
        import json

        v1 = bond.get_config_dict_v1()
        v2 = bond.get_config_dict_v2(for_aggregator=True)
        out.write("== the bond's documents")
        out.write("  v1 keys:")
        for line in columns(list(v1)):
            out.write("    " + line)
        out.write("  leg timings in seconds: regular ping %s, fail %s" % (
            v1.get("regular_leg_ping_time"), v1.get("regular_leg_fail_time")))
        out.write("  v2, as the aggregator downloads it (secrets hidden):")
        for line in json.dumps(masked(v2), indent=2, default=str).splitlines():
            out.write("    " + line)
        return masked(v2)

    def aggregator_changes(self, out, agg):
        from django.core.exceptions import ValidationError

        out.write("== an aggregator change that fails validation, and one that passes (not kept)")
        with transaction.atomic():
            agg.netconsole_enabled = True
            agg.netconsole_address = ""
            agg.netconsole_port = None
            agg.failover_check_recv_timeout = agg.failover_check_interval
            try:
                agg.full_clean(exclude=["aggregator_status"])
            except ValidationError as err:
                for field, messages in err.message_dict.items():
                    for message in messages:
                        out.write("  refused, %s: %s" % (field, message))
            agg.netconsole_address = "198.51.100.250"
            agg.netconsole_port = 6666
            agg.failover_check_recv_timeout = agg.failover_check_interval / 2
            agg.full_clean(exclude=["aggregator_status"])
            agg.save()
            out.write("  accepted: netconsole to %s:%s, receive timeout %ss" % (
                agg.netconsole_address, agg.netconsole_port, agg.failover_check_recv_timeout))
            transaction.set_rollback(True)
        agg.refresh_from_db()
        out.write("  aggregator %s: failover status %r, host name %s, pages %s and %s, minimum kernel %s" % (
            agg, agg.failover_status, agg.hostname, agg.get_absolute_url(), agg.get_edit_url(),
            agg.minimum_kernel_version))

    def bonder_documents(self, out, bonder, aggregators_bond):
        """The bonder's document without what is printed elsewhere: its bond
        part differs from the aggregator's only by a few keys, its BIRD text
        follows as text."""
        import json

        document = masked(bonder.get_config_dict_v2())
        bond_part = document.get("bond")
        if isinstance(bond_part, dict):
            same = [key for key in bond_part if key in aggregators_bond and bond_part[key] == aggregators_bond[key]]
            other = {key: value for key, value in bond_part.items() if key not in same}
            document["bond"] = dict({"(shared keys)": "%d keys as in the aggregator's bond document above" % len(same)},
                                    **other)
        part = document.get("bonder")
        if isinstance(part, dict) and part.get("bird_configuration"):
            part["bird_configuration"] = "(the BIRD text below)"
        out.write("== bonder %s: its v2 configuration document (secrets hidden)" % bonder)
        for line in json.dumps(document, indent=2, default=str).splitlines():
            out.write("  " + line)
        out.write("== bonder %s: its BIRD configuration" % bonder)
        for line in bonder.bird_configuration.strip("\n").splitlines():
            out.write("  " + line if line else "")

    def failover(self, out, agg):
        """The primary aggregator fails and recovers; undone afterwards."""
        from django.apps import apps

        Bond = apps.get_model("ovcore", "Bond")
        out.write("== aggregator %s fails over and recovers" % agg)
        with transaction.atomic():
            Bond.objects.filter(aggregator=agg).update(aggregator_failback=True)
            # The secondary reports itself connected, as monitoring would.
            for b in Bond.objects.filter(aggregator=agg).select_related("secondary_aggregator"):
                status = b.secondary_aggregator.aggregator_status
                status.openvpn_connected = True
                status.save()
            moved = agg.failover()
            for b in Bond.objects.filter(aggregator=agg):
                out.write("  after failover: bond %s runs on %s" % (b, b.current_aggregator))
            agg.recover()
            for b in Bond.objects.filter(aggregator=agg):
                out.write("  after recovery: bond %s runs on %s" % (b, b.current_aggregator))
            out.write("  bonds the failover moved: %d (all undone afterwards)" % len(moved or []))
            transaction.set_rollback(True)
