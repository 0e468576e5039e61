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

        out.write("== a bond status row")
        with transaction.atomic():
            status = bond.BondStatus(upload_rate=1250.5, download_rate=sys.float_info.min / 4)
            out.write("  before save: upload %r, download %r" % (status.upload_rate, status.download_rate))
            status.save()
            stored = bond.BondStatus.objects.get(pk=status.pk)
            out.write("  stored row %d: upload %r, download %r (denormal rate cleaned)"
                      % (stored.pk, stored.upload_rate, stored.download_rate))
            stored.delete()
