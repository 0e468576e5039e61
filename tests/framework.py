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
