"""Worker for the cross-process tunnel subnet allocation test: saves bonds
the way the bond save does (allocate before the row is written, take the
pair off the shared list once the transaction commits)."""
import ipaddress
import random
import time


def _remove_from_list(subnet):
    from django.conf import settings

    from orvane.caching import get_cache, update_cache
    from orvane.locking import lock, unlock

    name = settings.BOND_TUNNEL_SUBNET_ALLOCATION_LOCK
    lock(name)
    try:
        listed = get_cache("tunnel_subnet")
        entry = subnet + "/31"
        if entry in listed:
            listed.remove(entry)
            update_cache("tunnel_subnet", listed)
    finally:
        unlock(name)


class _RolledBack(Exception):
    pass


def allocate_and_store(network, count, aggregator_id, start_at, worker, rollback_every=0):
    """Returns the pairs of the committed bonds; with `rollback_every` N,
    every Nth transaction is rolled back after its row is written."""
    from django.apps import apps
    from django.db import transaction
    from django.test import override_settings

    Bond = apps.get_model("ovcore", "Bond")
    Bonder = apps.get_model("ovnode", "Bonder")
    rnd = random.Random(int(worker))
    handed = []
    with override_settings(TUNNEL_NETWORK=ipaddress.ip_network(network)):
        time.sleep(max(0.0, float(start_at) - time.time()))
        for n in range(int(count)):
            rolls_back = int(rollback_every) and n % int(rollback_every) == int(rollback_every) - 1
            try:
                _save_one(Bond, Bonder, aggregator_id, worker, n, rnd, handed, rolls_back)
            except _RolledBack:
                handed.pop()
    return handed


def _save_one(Bond, Bonder, aggregator_id, worker, n, rnd, handed, rolls_back):
    from django.db import transaction

    with transaction.atomic():
        bonder = Bonder(name="w%s-%d" % (worker, n))
        bonder.save()
        subnet = Bond.get_next_tunnel_subnet()
        handed.append(subnet)
        # The row is written after the lock is released; others
        # allocate meanwhile and must see the pair on the list.
        time.sleep(rnd.uniform(0, 0.02))
        bond = Bond(aggregator_id=aggregator_id, current_aggregator_id=aggregator_id, bonder=bonder,
                    tunnel_subnet=subnet)
        # The row as the framework writes it: this worker plays the
        # bond save's part in the protocol itself.
        super(Bond, bond).save()
        transaction.on_commit(lambda s=subnet: _remove_from_list(s))
        if rolls_back:
            raise _RolledBack()


def hold_pairs(count):
    """A live reserver: allocates `count` pairs in a transaction that stays
    open until standard input closes, then rolls it back."""
    import sys

    from django.apps import apps
    from django.db import transaction

    Bond = apps.get_model("ovcore", "Bond")
    with transaction.atomic():
        held = [Bond.get_next_tunnel_subnet() for _ in range(int(count))]
        print("ready", flush=True)
        sys.stdin.read()
        transaction.set_rollback(True)
    return len(held)
