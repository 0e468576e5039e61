"""Field types of the project package.

`ArrayField` is PostgreSQL's array column; the model modules use it over
the network-fields library's address fields (one array column per family).
Each element goes through the base field's own validators.
"""
from django.contrib.postgres.fields import ArrayField as _PostgresArrayField


class ArrayField(_PostgresArrayField):
    pass
