"""The shared cache's backend: Django's database cache, with a write that is
one statement.

Django's own write counts the table, then reads and writes the entry in a
transaction of its own: five round trips, on the path of every tunnel subnet
allocation. Here a write is one upsert in autocommit. It never culls: the
entries are the project's few named lists, which never expire, and culling
would drop one of them at random (a list of saves in flight among them).
"""
import base64
import pickle
from datetime import datetime

from django.conf import settings
from django.core.cache.backends.base import DEFAULT_TIMEOUT
from django.core.cache.backends.db import DatabaseCache
from django.db import connections, router


class SharedDatabaseCache(DatabaseCache):
    def set(self, key, value, timeout=DEFAULT_TIMEOUT, version=None):
        key = self.make_key(key, version=version)
        self.validate_key(key)
        timeout = self.get_backend_timeout(timeout)
        if timeout is None:
            expires = datetime.max
        elif settings.USE_TZ:
            expires = datetime.utcfromtimestamp(timeout)
        else:
            expires = datetime.fromtimestamp(timeout)
        connection = connections[router.db_for_write(self.cache_model_class)]
        quote_name = connection.ops.quote_name
        encoded = base64.b64encode(pickle.dumps(value, self.pickle_protocol)).decode("latin1")
        with connection.cursor() as cursor:
            cursor.execute(
                "INSERT INTO {table} ({key}, {value}, {expires}) VALUES (%s, %s, %s)"
                " ON CONFLICT ({key}) DO UPDATE SET {value} = EXCLUDED.{value}, {expires} = EXCLUDED.{expires}".format(
                    table=quote_name(self._table), key=quote_name("cache_key"), value=quote_name("value"),
                    expires=quote_name("expires")),
                [key, encoded, connection.ops.adapt_datetimefield_value(expires.replace(microsecond=0))],
            )
