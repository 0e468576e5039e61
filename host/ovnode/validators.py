"""Validators of node values that end up in node configuration text."""
import base64
import binascii
import ipaddress
import re

from django.core.exceptions import ValidationError
from django.core.validators import RegexValidator

# Display names: one line of printable text.
validate_single_line = RegexValidator(r"^[^\x00-\x1f\x7f]*\Z", "Enter a single line of text without control characters.")

# Host names, addresses, host:port and URLs of servers a node talks to.
validate_host_text = RegexValidator(
    r"^[A-Za-z0-9._:/\[\]@%+-]*\Z", "Enter a host name, an address or a URL without spaces or quotes."
)

# Kernel tunables such as the CPU frequency governor.
validate_kernel_word = RegexValidator(r"^[a-z0-9_]*\Z", "Enter lower-case letters, digits and underscores only.")


def parse_address_list(text):
    """The addresses of a list separated by commas or white space."""
    return [item for item in re.split(r"[\s,]+", text or "") if item]


def validate_dns_servers(value):
    bad = []
    for item in parse_address_list(value):
        try:
            ipaddress.ip_address(item)
        except ValueError:
            bad.append(item)
            continue
        if "%" in item:
            # a scope id only means something on the host that wrote it
            bad.append(item)
    if bad:
        raise ValidationError(
            "Enter IP addresses separated by commas: %(bad)s is not one.",
            code="invalid",
            params={"bad": ", ".join(bad)},
        )


def validate_wireguard_key(value):
    """A WireGuard key: 32 bytes in standard base64 (44 characters)."""
    if value in (None, ""):
        return
    try:
        raw = base64.b64decode(value, validate=True)
    except (binascii.Error, ValueError):
        raw = b""
    if len(value) != 44 or len(raw) != 32:
        raise ValidationError("Enter a WireGuard key: 44 characters of base64.", code="invalid")


def routing_group_conflicts_with(aggregator, ip=None):
    """What already uses the address `ip` in the aggregator's routing group,
    or None: another aggregator of the group, or a connected IP, route or
    CPE NAT IP of a bond served by an aggregator of the group whose network
    holds the address.

    Aggregators and the networks routed to their bonds share one routing
    domain per group. Private WAN routers are not looked at: the
    aggregator's own validation checks them and names them. An empty or
    unreadable address conflicts with nothing (the address field reports
    it).
    """
    if not ip:
        return None
    try:
        address = ipaddress.ip_interface(str(ip)).ip
    except ValueError:
        return None
    routing_group_id = getattr(aggregator, "routing_group_id", None)
    if routing_group_id is None:
        return None
    from django.apps import apps
    from django.db.models import Q

    text = str(address)
    column = "ip" if address.version == 4 else "ipv6"
    others = apps.get_model("ovnode", "Aggregator").objects.filter(
        routing_group_id=routing_group_id, **{column: text})
    if getattr(aggregator, "pk", None) is not None:
        others = others.exclude(pk=aggregator.pk)
    conflict = others.first()
    if conflict is not None:
        return conflict
    served = Q(bond__aggregator__routing_group_id=routing_group_id) | Q(
        bond__secondary_aggregator__routing_group_id=routing_group_id)
    # The column holds the address (inet >>= inet: inside the network).
    columns = [("ConnectedIP", "ip"), ("Route", "network")]
    if address.version == 4:
        columns.append(("CpeNatIP", "ip"))
    for model_name, field_name in columns:
        model = apps.get_model("ovcore", model_name)
        column = '"%s"."%s"' % (model._meta.db_table, model._meta.get_field(field_name).column)
        conflict = (model.objects.filter(served).extra(where=[column + " >>= %s::inet"], params=[text])
                    .select_related("bond__space", "bond__bonder").order_by("id").first())
        if conflict is not None:
            return conflict
    return None
