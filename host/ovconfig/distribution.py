"""The receiving end of the configuration-update signals on this host: each
signal sent for a node becomes a `ConfigUpdate` row of that node."""
from ovconfig.signals import CONFIGUPDATE_SIGNALS

_EVENT_KEYWORDS = ("created", "updated", "deleted", "removed")


def _recorder(kind):
    def record(sender, **kwargs):
        from ovconfig.models import ConfigUpdate

        event, changed = "", None
        for keyword in _EVENT_KEYWORDS:
            if keyword in kwargs:
                event, changed = keyword, kwargs[keyword]
                break
        ConfigUpdate.record(
            sender, kind, changed=changed, event=event, config=kwargs.get("config"), user=kwargs.get("user")
        )

    record.__name__ = "record_" + kind
    return record


_receivers = {name: _recorder(name) for name in CONFIGUPDATE_SIGNALS}


def connect():
    for name, signal in CONFIGUPDATE_SIGNALS.items():
        signal.connect(_receivers[name], dispatch_uid="ovconfig.distribution." + name)
