"""Validators of the core application.

Values that end up in BIRD or firewall text (space keys, interface names)
are held to the characters those languages treat as plain names, so that no
stored value can close a block, start a comment or add a statement.
"""
import ipaddress
import re

from django.core.exceptions import ValidationError
from django.utils.deconstruct import deconstructible

# Linux refuses interface names longer than IFNAMSIZ - 1 and names with "/",
# blanks or ":"; we keep to the characters that every consumer (ip, nft, BIRD
# strings) passes through unquoted.
IFNAME_MAX_LENGTH = 15
_IFNAME_RE = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9_.\-]*$")

# A BIRD symbol: a letter or underscore, then letters, digits and underscores.
_BIRD_SYMBOL_RE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")

# Space keys name BIRD symbols and the mesh interfaces "msh-<key>-int".
SPACE_KEY_MAX_LENGTH = IFNAME_MAX_LENGTH - len("msh--int")
_SPACE_KEY_RE = re.compile(r"^[A-Za-z][A-Za-z0-9_]*$")


def validate_ifname(value):
    if not isinstance(value, str) or not value:
        raise ValidationError("Enter an interface name.", code="invalid_ifname")
    if len(value) > IFNAME_MAX_LENGTH:
        raise ValidationError(
            "Interface names are at most %(max)d characters long.",
            code="invalid_ifname", params={"max": IFNAME_MAX_LENGTH})
    if value in (".", "..") or not _IFNAME_RE.match(value):
        raise ValidationError(
            "Interface names may only contain letters, digits, '_', '-' and '.'.",
            code="invalid_ifname")


def validate_bird_symbol(value):
    if not isinstance(value, str) or not _BIRD_SYMBOL_RE.match(value):
        raise ValidationError(
            "Use letters, digits and '_' only, starting with a letter or '_'.",
            code="invalid_symbol")


def validate_space_key(value):
    if not isinstance(value, str) or not _SPACE_KEY_RE.match(value):
        raise ValidationError(
            "Space keys start with a letter and contain only letters, digits and '_'.",
            code="invalid_space_key")
    if len(value) > SPACE_KEY_MAX_LENGTH:
        raise ValidationError(
            "Space keys are at most %(max)d characters long.",
            code="invalid_space_key", params={"max": SPACE_KEY_MAX_LENGTH})


def validate_no_scope_id(value):
    """Refuse zoned addresses ("fe80::1%eth0"): the zone would be copied
    verbatim into routing and firewall text."""
    if value in (None, ""):
        return
    if "%" in str(value) or getattr(getattr(value, "ip", value), "scope_id", None):
        raise ValidationError("Addresses may not carry a scope id.", code="scope_id")


def validate_strict_network(value):
    """A network given with host bits set is a typo more often than not."""
    if value in (None, ""):
        return
    try:
        ipaddress.ip_network(str(value), strict=True)
    except ValueError:
        raise ValidationError("%(value)s has host bits set.", code="host_bits",
                              params={"value": value})


@deconstructible
class AddressFamilyValidator:
    """Accepts addresses, interfaces and networks of one IP version."""

    def __init__(self, version):
        if version not in (4, 6):
            raise ValueError("IP version must be 4 or 6")
        self.version = version

    def __call__(self, value):
        if value in (None, ""):
            return
        try:
            parsed = value if hasattr(value, "version") else ipaddress.ip_interface(str(value))
        except ValueError:
            try:
                parsed = ipaddress.ip_network(str(value), strict=False)
            except ValueError:
                raise ValidationError("Enter a valid IPv%(version)d address.", code="invalid",
                                      params={"version": self.version})
        if parsed.version != self.version:
            raise ValidationError("Enter a valid IPv%(version)d address.", code="address_family",
                                  params={"version": self.version})

    def __eq__(self, other):
        return isinstance(other, AddressFamilyValidator) and other.version == self.version

    def __hash__(self):
        return hash((AddressFamilyValidator, self.version))


def validate_wrr(bond):
    """Weighted round robin spreads packets by the legs' speeds: every leg
    that carries traffic needs a speed in both directions."""
    from ovcore.models.leg import Leg

    if bond.pk is None:
        return
    errors = []
    for leg in Leg.objects.filter(bond=bond).exclude(link_mode=Leg.LINK_MODES.offline).order_by("id"):
        if not leg.failover and (not leg.up_speed or not leg.down_speed):
            errors.append("Leg %s needs upload and download speeds for weighted round robin." % leg.id)
    if errors:
        raise ValidationError(errors)
