"""What `inspect.signature` reads from every compiled callable of the four
modules: module functions and each class's own methods, class methods,
static methods and property getters."""
import importlib
import inspect
import types

MODULES = ["ovcore.models.bond", "ovcore.models.meshplan", "ovnode.models.aggregator", "ovnode.models.bonder"]


def _compiled(obj):
    return isinstance(obj, types.BuiltinFunctionType)


def _signature(fn):
    try:
        return str(inspect.signature(fn))
    except ValueError:
        return None


def collect():
    found = {}
    for name in MODULES:
        module = importlib.import_module(name)
        for attr, value in sorted(vars(module).items()):
            if _compiled(value) and getattr(value, "__self__", None) is module:
                found[f"{name}.{attr}"] = _signature(value)
            elif isinstance(value, type) and value.__module__ == name:
                for member, raw in vars(value).items():
                    fn = raw
                    if isinstance(raw, (classmethod, staticmethod)):
                        fn = raw.__func__
                    elif isinstance(raw, property):
                        fn = raw.fget
                    elif type(raw).__name__ == "instancemethod":
                        fn = raw.__func__
                    elif isinstance(raw, types.FunctionType) and hasattr(raw, "__wrapped__"):
                        # a member that carries the framework's alters_data mark
                        fn = raw.__wrapped__
                    if _compiled(fn):
                        found[f"{name}.{attr}.{member}"] = _signature(fn)
    return found


if __name__ == "__main__":
    import os
    import sys

    sys.path[:0] = [os.path.join(os.path.dirname(__file__), "..", "host")]
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "orvane.settings")
    import django

    django.setup()
    print("SIGNATURES = {")
    for key, sig in sorted(collect().items()):
        print(f"    {key!r}: {sig!r},")
    print("}")
