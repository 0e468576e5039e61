"""Settings of the host project that loads the model modules.

The database connection defaults to the private cluster that `make` starts
under the checkout, in database PGDATABASE. With PGHOST set it follows
libpq's environment variables (PGHOST, PGPORT, PGUSER, PGPASSWORD) instead;
without PGHOST those are left to other servers: many keep them in their
profile for a server of their own.
"""
import ipaddress
import os

from orvane import pgsocket

BASE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Only a stand-in host: nothing here is served to anyone, but a deployment
# must still give its own key.
SECRET_KEY = os.environ.get("DJANGO_SECRET_KEY", "orvane-host-development-only")
DEBUG = os.environ.get("DJANGO_DEBUG", "") in ("1", "true", "True")
ALLOWED_HOSTS = ["localhost", "127.0.0.1"]

INSTALLED_APPS = [
    "django.contrib.contenttypes",
    "django.contrib.auth",
    # Registers the network lookups (family, net_contained, ...) on the
    # address fields.
    "netfields.apps.NetfieldsConfig",
    "ovsettings",
    "ovconfig",
    "ovqos",
    "classify",
    "ovspeedtest",
    "flowcollection",
    "dynamic_routing",
    "ovcore",
    "ovnode",
]

MIDDLEWARE = []
ROOT_URLCONF = "orvane.urls"
USE_TZ = True
TIME_ZONE = "UTC"
DEFAULT_AUTO_FIELD = "django.db.models.AutoField"

_connection = {
    "ENGINE": "django.db.backends.postgresql",
    "NAME": os.environ.get("PGDATABASE", "orvane"),
}
if os.environ.get("PGHOST"):
    _connection.update(HOST=os.environ["PGHOST"], PORT=os.environ.get("PGPORT", "5432"),
                       USER=os.environ.get("PGUSER", "postgres"), PASSWORD=os.environ.get("PGPASSWORD", ""))
else:
    _connection.update(HOST=pgsocket.socket_dir(), PORT="5432", USER="postgres", PASSWORD="")

DATABASES = {
    "default": dict(_connection),
    # A second connection to the same database, always in autocommit: the
    # shared cache and the named locks act outside the caller's transaction,
    # so what they write is seen by other processes at once and survives the
    # caller's rollback.
    "shared": dict(_connection, TEST={"MIRROR": "default"}),
    # A second database on the same server, with the same tables and rows
    # of its own: a caller that reads through it (`using()`, `db_manager()`)
    # must find its rows read there, and only there.
    "other": dict(_connection, NAME=_connection["NAME"] + "_other"),
}
DATABASE_ROUTERS = ["orvane.dbrouter.SharedCacheRouter"]

# The alias the named locks use, and the cache the shared lists live in.
ORVANE_LOCK_DATABASE = "shared"
ORVANE_SHARED_CACHE = "default"
CACHES = {
    "default": {
        "BACKEND": "orvane.sharedcache.SharedDatabaseCache",
        "LOCATION": "orvane_shared_cache",
        "TIMEOUT": None,
    }
}

LOGGING = {
    "version": 1,
    "disable_existing_loggers": False,
    "handlers": {"console": {"class": "logging.StreamHandler"}},
    "root": {"handlers": ["console"], "level": os.environ.get("ORVANE_LOG_LEVEL", "WARNING")},
}

# ---------------------------------------------------------------- project settings

# Primary key of the QoS profile new bonds get, or None for no profile.
DEFAULT_BOND_QOS_PROFILE_ID = None
# Configuration document version the nodes currently speak.
CURRENT_CONFIG_VERSION = 2
# Every bond's /31 tunnel subnet is handed out of this network.
TUNNEL_NETWORK = ipaddress.ip_network(os.environ.get("ORVANE_TUNNEL_NETWORK", "100.64.0.0/10"))
BOND_TUNNEL_SUBNET_ALLOCATION_LOCK = "bond_tunnel_subnet_allocation"
# Node software from which on QoS data is sent to nodes.
MINIMUM_QOS_DATA_VERSION = "2015.4"
# Whether the root space may run a private WAN.
ALLOW_ROOT_PWAN = False
# The modules' shortcuts past the framework's own paths; ORVANE_FAST_PATHS=0
# in the environment runs the framework's paths alone (tests and benchmarks
# compare the two).
ORVANE_FAST_PATHS = os.environ.get("ORVANE_FAST_PATHS", "1").strip().lower() not in ("0", "false", "off", "no")

# A deployment overrides any of the above in orvane/local_settings.py.
try:
    from orvane.local_settings import *  # noqa: F401,F403
except ImportError:
    pass
