"""Checks of the values that are written into BIRD text.

Every value that reaches the text passes one of these functions, which
return the text to write or raise ValueError. A value that passes can only
stand where it is put: a symbol cannot open a new statement, a quoted name
cannot close its quotes or widen into a pattern, a number cannot carry a
second word. The models run the same checks when rows are validated, so
a stored row that renders at all renders with the meaning it was saved with.
"""
import functools
import ipaddress
import re

# BIRD's own symbol syntax, unquoted: a letter or underscore, then letters,
# digits and underscores.
_SYMBOL = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
# Linux interface names: at most 15 bytes; BIRD reads '*' and '?' in a
# quoted interface name as wildcards, so those are refused with the
# kernel's own exclusions (slash, colon, blanks) and the quote characters.
_IFNAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.\-]{0,14}\Z")
_PREFIX_PATTERN = re.compile(r"(?P<net>[0-9A-Fa-f.:]+/\d{1,3})(?P<suffix>\+|-|\{(?P<low>\d{1,3}),(?P<high>\d{1,3})\})?\Z")

MAX_ASN = 4294967295
MAX_PORT = 65535
MAX_PREFERENCE = 65535
MAX_U32 = 4294967295


def symbol(value):
    if not isinstance(value, str) or not _SYMBOL.match(value) or len(value) > 64:
        raise ValueError("not a BIRD symbol: %r" % (value,))
    return value


def ifname(value):
    if not isinstance(value, str) or not _IFNAME.match(value):
        raise ValueError("not an interface name: %r" % (value,))
    return value


def quoted_ifname(value):
    return '"%s"' % ifname(value)


def integer(value, low, high, what="number"):
    # bool is an int to Python; True is no port and no AS number.
    if isinstance(value, bool) or not isinstance(value, int):
        raise ValueError("not a %s: %r" % (what, value))
    if not low <= value <= high:
        raise ValueError("%s out of range %d..%d: %r" % (what, low, high, value))
    return value


def port(value):
    return integer(value, 1, MAX_PORT, "port")


def asn(value):
    return integer(value, 1, MAX_ASN, "AS number")


def preference(value):
    return integer(value, 0, MAX_PREFERENCE, "preference")


# Address objects are immutable; a text is parsed once however often it is
# written (every bond's session names the same IPv6 next hop).
_parsed_address = functools.lru_cache(maxsize=4096)(ipaddress.ip_address)


def address(value, version=None):
    """An IP address value or its text, without scope id or prefix length."""
    if isinstance(value, (ipaddress.IPv4Address, ipaddress.IPv6Address)):
        parsed = value
    elif isinstance(value, str) and "%" not in value:
        try:
            parsed = _parsed_address(value)
        except ValueError:
            raise ValueError("not an IP address: %r" % (value,)) from None
    else:
        raise ValueError("not an IP address: %r" % (value,))
    if getattr(parsed, "scope_id", None):
        raise ValueError("an address with a scope id: %r" % (value,))
    if version is not None and parsed.version != version:
        raise ValueError("not an IPv%d address: %r" % (version, value))
    return parsed


def network(value, version=None):
    """A network value or its text, strict: no host bits behind the prefix."""
    if isinstance(value, (ipaddress.IPv4Network, ipaddress.IPv6Network)):
        parsed = value
    elif isinstance(value, str) and "%" not in value and "/" in value:
        try:
            parsed = ipaddress.ip_network(value, strict=True)
        except ValueError:
            raise ValueError("not a network: %r" % (value,)) from None
    else:
        raise ValueError("not a network: %r" % (value,))
    if version is not None and parsed.version != version:
        raise ValueError("not an IPv%d network: %r" % (version, value))
    return parsed


def prefix_pattern(value):
    """One entry of a prefix set: a network, optionally followed by "+",
    "-" or "{low,high}" for the prefix lengths it matches. Returns the
    network and the entry's text."""
    if not isinstance(value, str):
        raise ValueError("not a prefix pattern: %r" % (value,))
    match = _PREFIX_PATTERN.match(value)
    if not match:
        raise ValueError("not a prefix pattern: %r" % (value,))
    net = network(match.group("net"))
    if match.group("low") is not None:
        low, high = int(match.group("low")), int(match.group("high"))
        if not net.prefixlen <= low <= high <= net.max_prefixlen:
            raise ValueError("prefix lengths out of range: %r" % (value,))
    return net, "%s%s" % (net, match.group("suffix") or "")


def yes_no(value):
    if not isinstance(value, bool):
        raise ValueError("not a truth value: %r" % (value,))
    return "yes" if value else "no"


def choice(value, allowed, what="value"):
    if value not in allowed:
        raise ValueError("%s must be one of %s: %r" % (what, ", ".join(allowed), value))
    return value
