"""Workers for the tunnel subnet reservation tests: real bond saves that fail
at a given point, as a busy server meets them, and saves whose transaction
or release waits on the test. They talk with the test through files in a
folder (the gate): the worker writes what it did, the test writes "go"."""
import contextlib
import ipaddress
import json
import os
import time
from unittest import mock


def tell(gate, name, value=None):
    path = os.path.join(gate, name)
    with open(path + ".tmp", "w") as f:
        json.dump(value, f)
    os.rename(path + ".tmp", path)


def wait(gate, name, timeout=60):
    path = os.path.join(gate, name)
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise TimeoutError(name)
        time.sleep(0.01)
    with open(path) as f:
        return json.load(f)


class Failure(Exception):
    pass


def _end_shared_backend():
    """Ends the backend of this process's shared connection, as a database
    restart or a network fault would."""
    from django.db import connections

    pid = connections["shared"].connection.get_backend_pid()
    with connections["default"].cursor() as cursor:
        cursor.execute("SELECT pg_terminate_backend(%s)", [pid])


@contextlib.contextmanager
def _fault(point, gate):
    """Puts the failure of `point` in place for one save."""
    from django.db.models.signals import post_save, pre_save

    from ovcore.models import bond as module

    Bond = module.Bond
    allocate = Bond.get_next_tunnel_subnet
    release = Bond.remove_cached_tunnel_subnet
    store = module.update_cache

    def fail(**kwargs):
        raise Failure()

    def allocate_then(after):
        def allocating():
            subnet = allocate()
            after()
            return subnet

        return allocating

    def store_list_after_losing_the_connection(key, value):
        if key == "tunnel_subnet":
            _end_shared_backend()
        return store(key, value)

    def release_after_losing_the_connection(self):
        _end_shared_backend()
        return release(self)

    def killed_here():
        tell(gate, "allocated")
        time.sleep(120)

    patches = {
        "lost-after-allocation": [mock.patch.object(Bond, "get_next_tunnel_subnet", allocate_then(_end_shared_backend))],
        "lost-storing-list": [mock.patch.object(module, "update_cache", store_list_after_losing_the_connection)],
        "lost-before-release": [mock.patch.object(Bond, "remove_cached_tunnel_subnet",
                                                  release_after_losing_the_connection)],
        "killed": [mock.patch.object(Bond, "get_next_tunnel_subnet", allocate_then(killed_here))],
    }.get(point, [])
    signal = {"pre-save": pre_save, "post-save": post_save}.get(point)
    if signal is not None:
        signal.connect(fail, sender=Bond, dispatch_uid="fault")
    try:
        with contextlib.ExitStack() as stack:
            for p in patches:
                stack.enter_context(p)
            yield
    finally:
        if signal is not None:
            signal.disconnect(sender=Bond, dispatch_uid="fault")


def faulty_save(network, aggregator_id, point, in_transaction, gate):
    """Saves a new bond that fails at `point`, catching the failure as a
    caller that goes on would; inside a transaction that stays open until
    the test says "go" and then commits. Returns the bond's subnet as the
    instance holds it and as its row holds it."""
    from django.apps import apps
    from django.db import DatabaseError, transaction
    from django.test import override_settings

    Bond = apps.get_model("ovcore", "Bond")
    Aggregator = apps.get_model("ovnode", "Aggregator")

    class Undone(Exception):
        pass

    failed = None
    with override_settings(TUNNEL_NETWORK=ipaddress.ip_network(network)):
        bond = Bond(aggregator=Aggregator.objects.get(pk=aggregator_id))
        if point == "refused":
            bond.note = "x" * 300  # longer than the column takes
        outer = transaction.atomic() if in_transaction == "1" else contextlib.nullcontext()
        with outer:
            with _fault(point, gate):
                try:
                    if point == "savepoint" or (point == "refused" and in_transaction == "1"):
                        # The caller's own savepoint around the save.
                        with transaction.atomic():
                            bond.save()
                            if point == "savepoint":
                                raise Undone()
                    else:
                        bond.save()
                except (Failure, Undone, DatabaseError) as e:
                    failed = type(e).__name__
            tell(gate, "saved", bond.tunnel_subnet)
            wait(gate, "go")
    row = Bond.objects.filter(pk=bond.pk).values_list("tunnel_subnet", flat=True).first() if bond.pk else None
    return {"failed": failed, "instance": bond.tunnel_subnet, "row": row}


def save_with_late_release(network, aggregator_id, gate):
    """Saves a new bond outside a transaction; its release after the commit
    waits until the test says "release"."""
    from django.apps import apps
    from django.test import override_settings

    Bond = apps.get_model("ovcore", "Bond")
    Aggregator = apps.get_model("ovnode", "Aggregator")
    release = Bond.remove_cached_tunnel_subnet

    def late(self):
        tell(gate, "committed", [self.pk, self.tunnel_subnet])
        wait(gate, "release")
        return release(self)

    with override_settings(TUNNEL_NETWORK=ipaddress.ip_network(network)), \
            mock.patch.object(Bond, "remove_cached_tunnel_subnet", late):
        bond = Bond(aggregator=Aggregator.objects.get(pk=aggregator_id))
        bond.save()
    return bond.tunnel_subnet


def save_and_hold(network, aggregator_id, gate, isolation=""):
    """Saves a new bond in a transaction (at the given isolation level) that
    commits once the test says "go"."""
    from django.apps import apps
    from django.db import connection, transaction
    from django.test import override_settings

    Bond = apps.get_model("ovcore", "Bond")
    Aggregator = apps.get_model("ovnode", "Aggregator")
    aggregator = Aggregator.objects.get(pk=aggregator_id)
    with override_settings(TUNNEL_NETWORK=ipaddress.ip_network(network)), transaction.atomic():
        if isolation:
            with connection.cursor() as cursor:
                cursor.execute("SET TRANSACTION ISOLATION LEVEL " + isolation)
        bond = Bond(aggregator=aggregator)
        bond.save()
        tell(gate, "saved", bond.tunnel_subnet)
        wait(gate, "go")
    return bond.tunnel_subnet


def save_killed_after_the_write(network, aggregator_id, gate):
    """Saves a new bond outside a transaction and waits, right after its row
    is written, to be killed."""
    from django.apps import apps
    from django.db.models.signals import post_save
    from django.test import override_settings

    Bond = apps.get_model("ovcore", "Bond")
    Aggregator = apps.get_model("ovnode", "Aggregator")

    def written(sender, instance, **kwargs):
        tell(gate, "written", instance.pk)
        time.sleep(120)

    post_save.connect(written, sender=Bond, dispatch_uid="killed", weak=False)
    with override_settings(TUNNEL_NETWORK=ipaddress.ip_network(network)):
        Bond(aggregator=Aggregator.objects.get(pk=aggregator_id)).save()
