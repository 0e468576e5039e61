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
        out.write("== bond module constants")
        for name in (
            "DEFAULT_IDMPQ_W",
            "DEFAULT_REGULAR_LEG_PING_TIME",
            "DEFAULT_REGULAR_LEG_FAIL_TIME",
            "DEFAULT_FAILOVER_LEG_PING_TIME",
            "DEFAULT_FAILOVER_LEG_FAIL_TIME",
            "TUNNEL_HMAC_KEY_LEN",
        ):
            out.write("  %s = %r" % (name, getattr(bond, name)))
        out.write("  balancing choices: %s" % ", ".join("%s (%s)" % pair for pair in bond.BALANCING_CHOICES))
        out.write("  aggregator priority string: %s" % bond.AGGREGATOR_PRIORITY_STRING)
        for cipher, text in bond.PRIORITY_MAPPINGS.items():
            out.write("  %-8s %s" % (cipher, text))

        out.write("== callable defaults of a new bond (read now)")
        out.write("  tunnel_hmac_key: a fresh key of %d characters" % len(bond.default_tunnel_hmac_key()))
        out.write("  qos_profile: %r" % bond.default_qos_profile())
        out.write("  leg_mtu_detection_time: %r hours" % bond.default_leg_mtu_detection_time())
        out.write("  batched_leg_tx: %r" % bond.default_batched_leg_tx())
        out.write("  administrative_profile: %r" % bond.get_default_administrative_profile())

        bond_row, aggregators = self.sample_network(out)
        self.tunnel_subnets(out)
        self.bond_accessors(out, bond_row)
        self.bond_documents(out, bond_row)
        self.aggregator_changes(out, aggregators[0])
        self.bonder_documents(out, bond_row.bonder)
        self.failover(out, aggregators[0])

        out.write("== a bond status row")
        with transaction.atomic():
            status = bond.BondStatus(upload_rate=1250.5, download_rate=sys.float_info.min / 4)
            out.write("  before save: upload %r, download %r" % (status.upload_rate, status.download_rate))
            status.save()
            stored = bond.BondStatus.objects.get(pk=status.pk)
            out.write("  stored row %d: upload %r, download %r (denormal rate cleaned)"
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
            out.write("  aggregator %s: ip %s, status row %s, failover check every %ss"
                      % (agg, agg.ip, agg.aggregator_status_id, agg.failover_check_interval))
        out.write("  bond %s: primary %s, secondary %s, current %s" % (
            bond, bond.aggregator, bond.secondary_aggregator, bond.current_aggregator))
        out.write("    tunnel %s/31, security %s, cipher %s, balancing %s" % (
            bond.tunnel_subnet, bond.get_tunnel_security_display(), bond.get_encryption_cipher_display(),
            bond.balancing))
        out.write("    status row %d: upload %r, download %r (read through the bond)" % (
            bond.bond_status_id, bond.upload_rate, bond.download_rate))
        out.write("  bonder %s: status row %s, tunnel core %d" % (
            bond.bonder, bond.bonder.bonder_status, bond.bonder.tunnel_affinity_core))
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
            out.write("  allocated %s; shared list now %s" % (", ".join(handed), get_cache("tunnel_subnet")))
            transaction.set_rollback(True)
        update_cache("tunnel_subnet", [e for e in get_cache("tunnel_subnet") if e.split("/")[0] not in handed])

    def bond_accessors(self, out, bond):
        out.write("== what the rest of the server reads of bond %s" % bond)
        for name in ("aggregator_ip", "aggregator_ipv6", "aggregator_routing_group", "private_wan_enabled",
                     "capabilities", "has_cell_legs", "has_routing_objects", "uacctd_enabled",
                     "tunnel_authenticate", "encryption_enabled", "filter_unrecognized_traffic",
                     "tunnel_bonder_tunnel_ipv6", "hostname"):
            out.write("  %-28s %r" % (name, getattr(bond, name)))
        out.write("  %-28s %s" % ("encryption_priority_string", bond.encryption_priority_string))
        out.write("  %-28s %r" % ("version error", bond.get_version_error()))
        out.write("  %-28s %s" % ("public IPv4 networks", [str(n) for n in bond.get_public_routed_ipv4_networks()]))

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
        out.write("  v2 for the aggregator:")
        out.write(json.dumps(masked(v2), indent=2, default=str))

    def aggregator_changes(self, out, agg):
        from django.core.exceptions import ValidationError

        out.write("== an aggregator change that fails validation, and one that passes")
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
        out.write("  aggregator %s: failover status %r, hostname %s, pages %s and %s, minimum kernel %s" % (
            agg, agg.failover_status, agg.hostname, agg.get_absolute_url(), agg.get_edit_url(),
            agg.minimum_kernel_version))

    def bonder_documents(self, out, bonder):
        import json

        out.write("== bonder %s: its v2 configuration document" % bonder)
        out.write(json.dumps(masked(bonder.get_config_dict_v2()), indent=2, default=str))
        out.write("== bonder %s: its BIRD configuration" % bonder)
        out.write(bonder.bird_configuration)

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
            out.write("  bonds moved: %d" % len(moved or []))
            transaction.set_rollback(True)
