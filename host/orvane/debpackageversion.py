"""Package-version ordering.

Version texts follow the Debian rules: ``[epoch:]upstream[-revision]``,
compared fragment by fragment, digits numerically, letters before other
characters, and ``~`` before everything, even the end of the text (so
"1.0~rc1" < "1.0"). Nothing here raises on a missing or odd version: an
empty or null version is the lowest of all.

Node software changed its numbering once: the early releases were numbered
after the year ("2014.2", "2015.4"), the later ones restart at small
numbers ("6.1", "6.5"). `release_key` puts every year-numbered release
before the restarted series, which is the order the releases came out in.
"""
import re
from functools import total_ordering

_DIGITS = "0123456789"

# Upstream releases whose first number is at least this are year-numbered.
YEAR_NUMBERED_FROM = 1000


def _char_order(char):
    if char == "~":
        return -1
    if char.isascii() and char.isalpha():
        return ord(char)
    return ord(char) + 256


def verrevcmp(a, b):
    """Negative, zero or positive as fragment `a` sorts below, equal to or
    above fragment `b`: alternating runs of non-digits (compared character
    by character, the end of a run sorting after "~" and before anything
    else) and digits (compared as numbers, a missing number being 0)."""
    a, b = a or "", b or ""
    i = j = 0
    while i < len(a) or j < len(b):
        while (i < len(a) and a[i] not in _DIGITS) or (j < len(b) and b[j] not in _DIGITS):
            ac = _char_order(a[i]) if i < len(a) and a[i] not in _DIGITS else 0
            bc = _char_order(b[j]) if j < len(b) and b[j] not in _DIGITS else 0
            if ac != bc:
                return ac - bc
            if i < len(a) and a[i] not in _DIGITS:
                i += 1
            if j < len(b) and b[j] not in _DIGITS:
                j += 1
        start_a, start_b = i, j
        while i < len(a) and a[i] in _DIGITS:
            i += 1
        while j < len(b) and b[j] in _DIGITS:
            j += 1
        na = int(a[start_a:i]) if i > start_a else 0
        nb = int(b[start_b:j]) if j > start_b else 0
        if na != nb:
            return -1 if na < nb else 1
    return 0


@total_ordering
class Fragment:
    """One version fragment ordered by `verrevcmp`."""

    __slots__ = ("text",)

    def __init__(self, text):
        self.text = text or ""

    def __eq__(self, other):
        return isinstance(other, Fragment) and verrevcmp(self.text, other.text) == 0

    def __lt__(self, other):
        return verrevcmp(self.text, other.text) < 0

    def __hash__(self):
        # equal fragments differ at most in leading zeros and a final 0
        return hash(_TRAILING_ZERO.sub("", _LEADING_ZEROS.sub(r"\1", self.text)))

    def __repr__(self):
        return "Fragment(%r)" % self.text


_LEADING_ZEROS = re.compile(r"(?<![0-9])0+([0-9])")
_TRAILING_ZERO = re.compile(r"(?<![0-9])0\Z")


def split_version(text):
    """(epoch, upstream, revision) of a version text; never raises."""
    text = (text or "").strip()
    epoch = 0
    head, sep, rest = text.partition(":")
    if sep and head.isdigit():
        epoch, text = int(head), rest
    upstream, sep, revision = text.rpartition("-")
    if not sep:
        upstream, revision = text, ""
    return epoch, upstream, revision


@total_ordering
class DebianVersion:
    """A version text with the Debian ordering; empty sorts lowest."""

    __slots__ = ("text", "epoch", "upstream", "revision", "_key")

    def __init__(self, text):
        self.text = "" if text is None else str(text).strip()
        self.epoch, self.upstream, self.revision = split_version(self.text)
        # An absent version sorts below every present one, "~" included.
        self._key = (bool(self.text), self.epoch, Fragment(self.upstream), Fragment(self.revision))

    def __eq__(self, other):
        if not isinstance(other, DebianVersion):
            other = DebianVersion(other)
        return self._key == other._key

    def __lt__(self, other):
        if not isinstance(other, DebianVersion):
            other = DebianVersion(other)
        return self._key < other._key

    def __hash__(self):
        return hash(self._key)

    def __repr__(self):
        return "DebianVersion(%r)" % self.text

    def __str__(self):
        return self.text


def compare_versions(a, b):
    """-1, 0 or 1 as version text `a` sorts below, equal to or above `b`."""
    a, b = DebianVersion(a), DebianVersion(b)
    return (a > b) - (a < b)


def version_tuple(text, parts=None):
    """A value ordering versions by their first `parts` upstream parts.

    "5.4.0-42-generic" with 2 parts compares as 5.4, and "5.10" sorts above
    "5.5". The epoch still comes first. An empty or null text gives the
    empty tuple, which sorts below every version.
    """
    if text is None or not str(text).strip():
        return ()
    epoch, upstream, _ = split_version(str(text))
    pieces = upstream.split(".")
    if parts is not None:
        pieces = pieces[: max(int(parts), 0)]
    return (epoch,) + tuple(Fragment(p) for p in pieces)


def release_series(text):
    """0 for a year-numbered release, 1 for the later series."""
    _, upstream, _ = split_version(text)
    digits = ""
    for char in upstream:
        if char not in _DIGITS:
            break
        digits += char
    return 0 if digits and int(digits) >= YEAR_NUMBERED_FROM else 1


def release_key(text, parts=None):
    """Sort key of a node software version: the series, then the version.

    With `parts`, only that many leading upstream parts count. An empty or
    null version gives the empty tuple (lowest).
    """
    if text is None or not str(text).strip():
        return ()
    return (release_series(str(text)),) + version_tuple(text, parts)


def release_lt(a, b, parts=None):
    """Whether node software version `a` is older than `b`.

    False when either version is missing: an unknown version is neither
    older nor newer than anything.
    """
    if not release_key(a) or not release_key(b):
        return False
    return release_key(a, parts) < release_key(b, parts)


def release_gte(a, b, parts=None):
    """Whether node software version `a` is `b` or newer (False if missing)."""
    if not release_key(a) or not release_key(b):
        return False
    return release_key(a, parts) >= release_key(b, parts)
