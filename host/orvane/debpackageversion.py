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


def fragment_key(text):
    """A sort key of one version fragment with the Debian ordering.

    The text is read as alternating runs of non-digits and digits; each
    non-digit run becomes a tuple of character orders closed by 0 (the end
    of a run sorts after "~" and before any character), each digit run its
    number. A closing empty run makes a longer text that continues with "~"
    sort before the shorter one.
    """
    text = text or ""
    key = []
    i, n = 0, len(text)
    while i < n:
        start = i
        while i < n and text[i] not in _DIGITS:
            i += 1
        key.append(tuple(_char_order(c) for c in text[start:i]) + (0,))
        start = i
        while i < n and text[i] in _DIGITS:
            i += 1
        key.append(int(text[start:i]) if i > start else 0)
    key.append((0,))
    key.append(0)
    return tuple(key)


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
        self._key = (bool(self.text), self.epoch, fragment_key(self.upstream), fragment_key(self.revision))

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
    return (epoch,) + tuple(fragment_key(p) for p in pieces)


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
