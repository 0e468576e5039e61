"""The model packages' check that their extension modules are built.

Without it, a `manage.py` run before the first build fails deep in the
import machinery with a misleading circular-import message.
"""
import importlib.util


def require_built(package, *modules):
    missing = [name for name in modules if importlib.util.find_spec("%s.%s" % (package, name)) is None]
    if missing:
        raise ImportError(
            "The model modules %s are not built: run `make build` in the checkout first."
            % ", ".join("%s.%s" % (package, name) for name in missing)
        )
