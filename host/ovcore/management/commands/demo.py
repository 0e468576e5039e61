"""The demonstration: builds a small sample through the models and prints
what they produce. Safe to run again on the same database."""
import sys

from django.core.management.base import BaseCommand
from django.db import transaction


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

        self.sample_network(out)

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
                bonder = Bonder(name="branch-01")
                bonder.full_clean(exclude=["bonder_status"])
                bonder.save()
                # Until the bond's own save allocates them, the bond is given
                # its bonder, current aggregator and tunnel subnet here.
                bond = Bond(space=space, aggregator=aggregators[0], secondary_aggregator=aggregators[1],
                            current_aggregator=aggregators[0], bonder=bonder, tunnel_subnet="100.64.0.0")
                bond.full_clean(exclude=["bond_status", "bonder", "current_aggregator", "tunnel_subnet"])
                bond.save()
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
