"""Worker functions for the cross-process lock and cache tests."""
import time


def hold_lock(name, seconds):
    from orvane.locking import lock, unlock

    lock(name)
    start = time.time()
    time.sleep(float(seconds))
    end = time.time()
    unlock(name)
    return [start, end]


def read_cache(key):
    from orvane.caching import cache_exists, get_cache

    return [cache_exists(key), get_cache(key)]
