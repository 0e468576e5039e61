"""What the tests read of the framework where its releases differ."""
import django


def live_receivers(signal, sender):
    """The receivers `signal` runs for `sender`, in connection order (from
    5.0 the framework lists the synchronous and asynchronous ones apart)."""
    found = signal._live_receivers(sender)
    if django.VERSION >= (5, 0):
        sync, asynchronous = found
        return list(sync) + list(asynchronous)
    return list(found)


# From 4.1 iterator(chunk_size=...) prefetches a query set's lookups (3.2
# leaves them out); from 5.0 iterator() without a chunk size refuses a query
# set that has any.
ITERATOR_PREFETCHES = django.VERSION >= (4, 1)


def with_the_lookups_of(queryset, reference):
    """`reference` with the lookups `queryset` prefetches: what the
    framework's own manager of those lookups gives."""
    return reference.prefetch_related(*queryset._prefetch_related_lookups)
