"""Capture of what the renderers are given, for callers that check it."""
import contextlib

from dynamic_routing.api.types.base import to_plain

_recorders = []


@contextlib.contextmanager
def recording():
    """Within the block, every value handed to a renderer is appended to the
    list this yields, as (type name of the value, its plain form)."""
    calls = []
    _recorders.append(calls)
    try:
        yield calls
    finally:
        _recorders.remove(calls)


def record(value):
    if _recorders:
        entry = (type(value).__name__, to_plain(value))
        for calls in _recorders:
            calls.append(entry)
