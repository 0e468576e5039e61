"""Member calls across the C++/Python boundary: each compiled member beside
the same member written in Python on a Python model class (a proxy of the
compiled model), on the same stored row with its relations loaded.

    make bench        (or: make build && /usr/bin/python3 bench/bridge.py)

It creates its own test database (test_<PGDATABASE>_bench), stores one
aggregator and one bond, and drops the database at the end. The two members
are timed in turn, REPEATS rounds of NUMBER calls each; the figures are the
medians in nanoseconds per call and the median of the per-round ratios
compiled / Python (at most 1.2 is the aim).
"""
import argparse
import os
import statistics
import sys
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "host"), os.path.join(HERE, "..", "tests")]
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "orvane.settings")
os.environ["PGDATABASE"] = os.environ.get("PGDATABASE", "orvane") + "_bench"

NUMBER = 20_000
REPEATS = 21


def python_models():
    """The compiled members written in Python, on proxies of the models."""
    from django.apps import apps

    Bond = apps.get_model("ovcore.Bond")
    Aggregator = apps.get_model("ovnode.Aggregator")
    bond_names = frozenset(["download_rate", "upload_rate", "rates_updated"])
    agg_names = frozenset(["version", "openvpn_connected", "ssl_failover_status"])

    class PyBond(Bond):
        class Meta:
            proxy = True
            app_label = "ovcore"

        def __str__(self):
            return "{space}-{name}".format(space=self.space.name, name=self.bonder)

        @property
        def encryption_enabled(self):
            return self.tunnel_security == self.SECURITY_CHOICES.encryption

        @property
        def filter_unrecognized_traffic(self):
            return self.source_address_verification

        def __getattr__(self, attr):
            if attr in bond_names:
                return getattr(self.bond_status, attr)
            raise AttributeError(f"'{type(self).__name__}' object has no attribute '{attr}'")

    class PyAggregator(Aggregator):
        class Meta:
            proxy = True
            app_label = "ovnode"

        def __str__(self):
            return "{space}-{name}".format(space=self.space.name, name=self.name)

        def __getattr__(self, attr):
            if attr in agg_names:
                return getattr(self.status_subclass, attr)
            raise AttributeError(f"'{type(self).__name__}' object has no attribute '{attr}'")

    return PyBond, PyAggregator


def side_by_side(compiled, python):
    """Rounds of the two members taken in turn, so both meet the same load
    on a shared machine: the median time of each and the median of the
    per-round ratios."""
    c_rounds, p_rounds = [], []
    for _ in range(REPEATS):
        c_rounds.append(timeit.timeit(compiled, number=NUMBER) / NUMBER * 1e9)
        p_rounds.append(timeit.timeit(python, number=NUMBER) / NUMBER * 1e9)
    ratio = statistics.median(c / p for c, p in zip(c_rounds, p_rounds))
    return statistics.median(c_rounds), statistics.median(p_rounds), ratio


def run():
    import factories
    from django.apps import apps

    PyBond, PyAggregator = python_models()
    Bond = apps.get_model("ovcore.Bond")
    Aggregator = apps.get_model("ovnode.Aggregator")
    agg = factories.with_status(factories.aggregator(), version="1.0")
    stored = factories.bond(aggregator_=agg)

    def loaded(model, pk, *relations):
        obj = model.objects.select_related(*relations).get(pk=pk)
        return obj

    pairs = [
        ("Bond.__str__", loaded(Bond, stored.pk, "space", "bonder"), loaded(PyBond, stored.pk, "space", "bonder"),
         lambda o: (lambda: o.__str__())),
        ("Aggregator.__str__", loaded(Aggregator, agg.pk, "space"), loaded(PyAggregator, agg.pk, "space"),
         lambda o: (lambda: o.__str__())),
        ("Bond.filter_unrecognized_traffic", loaded(Bond, stored.pk), loaded(PyBond, stored.pk),
         lambda o: (lambda: o.filter_unrecognized_traffic)),
        ("Bond.encryption_enabled", loaded(Bond, stored.pk), loaded(PyBond, stored.pk),
         lambda o: (lambda: o.encryption_enabled)),
        ("Bond.download_rate (forwarded)", loaded(Bond, stored.pk, "bond_status"),
         loaded(PyBond, stored.pk, "bond_status"), lambda o: (lambda: o.download_rate)),
        ("Aggregator.version (forwarded)", loaded(Aggregator, agg.pk), loaded(PyAggregator, agg.pk),
         lambda o: (lambda: o.version)),
    ]
    print(f"{'member':34} {'C++ ns':>8} {'Python ns':>10} {'ratio':>6}")
    worst = 0.0
    for label, compiled, python, call in pairs:
        # Warm the caches (related objects, status rows) and check both agree.
        assert call(compiled)() == call(python)(), label
        c, p, ratio = side_by_side(call(compiled), call(python))
        worst = max(worst, ratio)
        print(f"{label:34} {c:8.0f} {p:10.0f} {ratio:6.2f}")
    print(f"worst ratio {worst:.2f}")


def main():
    argparse.ArgumentParser(description=__doc__.split("\n\n")[0]).parse_args()
    # Each row as soon as it is measured, into a pipe too.
    sys.stdout.reconfigure(line_buffering=True)
    from throwaway import run_on_test_database

    run_on_test_database(run)


if __name__ == "__main__":
    main()
