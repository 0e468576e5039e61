"""Version ordering: Debian rules, part-limited tuples and release order."""
import itertools

import pytest

from orvane.debpackageversion import (
    DebianVersion,
    compare_versions,
    release_gte,
    release_key,
    release_lt,
    version_tuple,
)
from ovnode.fields import NodeVersion

# Each list is in ascending Debian order.
DEBIAN_ASCENDING = [
    ["2014.2", "2014.10", "2015.1"],
    ["1.0~rc1", "1.0", "1.0a", "1.0+b1", "1.0.1"],
    ["1.0-1", "1.0-2", "1.0-10"],
    ["9.9", "1:0.1", "2:0.0"],
    ["~~", "~", "0"],
    ["", "0~", "0"],
]


@pytest.mark.parametrize("ascending", DEBIAN_ASCENDING)
def test_debian_order(ascending):
    for low, high in itertools.combinations(ascending, 2):
        assert compare_versions(low, high) == -1, (low, high)
        assert compare_versions(high, low) == 1, (low, high)
    assert sorted(reversed(ascending), key=DebianVersion) == ascending


@pytest.mark.parametrize("a,b", [("1.0", "1.00"), ("0:1.0", "1.0"), ("1.0-0", "1.0"), (None, "")])
def test_debian_equal(a, b):
    assert compare_versions(a, b) == 0
    assert hash(DebianVersion(a)) == hash(DebianVersion(b))


@pytest.mark.parametrize(
    "low,high,parts",
    [
        ("5.5", "5.10", 2),
        ("5.4.0-42-generic", "5.5", 2),
        ("6.5", "6.6.1", 2),
        (None, "0.1", 2),
        ("", "0", None),
    ],
)
def test_version_tuple_orders_by_leading_parts(low, high, parts):
    assert version_tuple(low, parts) < version_tuple(high, parts)


@pytest.mark.parametrize("a,b", [("5.4.0-42-generic", "5.4"), ("6.6.1", "6.6.9"), ("6.6", "6.6")])
def test_version_tuple_ignores_later_parts(a, b):
    assert version_tuple(a, 2) == version_tuple(b, 2)


# Node software releases in the order they came out: the year-numbered
# releases first, then the series that restarted at small numbers.
RELEASES = ["2014.1", "2014.2", "2014.10", "2015.1", "2015.2", "2015.4", "6.1", "6.5", "6.10"]


def test_release_order():
    shuffled = RELEASES[::2] + RELEASES[1::2]
    assert sorted(shuffled, key=release_key) == RELEASES
    for old, new in itertools.combinations(RELEASES, 2):
        assert release_lt(old, new) and release_gte(new, old)
        assert not release_lt(new, old) and not release_gte(old, new)


@pytest.mark.parametrize("missing", [None, "", "  "])
def test_missing_release_is_neither_older_nor_newer(missing):
    for other in ("2014.2", "6.1"):
        assert not release_lt(missing, other)
        assert not release_gte(missing, other)
        assert not release_lt(other, missing)
        assert not release_gte(other, missing)


def test_release_compare_with_part_count():
    assert not release_lt("6.5.1", "6.5.3", 2)
    assert release_lt("6.5.1", "6.5.3")
    assert release_lt("6.4.9", "6.5.0", 2)


@pytest.mark.parametrize(
    "stored,text,below",
    [("2014.10", "2014.2", False), ("2014.1", "2014.2", True), ("6.1", "2014.2", False), ("", "2014.2", True)],
)
def test_stored_version_compares_with_text_in_release_order(stored, text, below):
    version = NodeVersion(stored)
    assert (version < text) is below
    # the text on the left gives the same answer
    assert (text > version) is below
    assert version == stored and hash(version) == hash(stored)
