"""Field types of the project package.

`ArrayField` is PostgreSQL's array column; the model modules use it over
the network-fields library's address fields (one array column per family).
"""
from django.contrib.postgres.fields import ArrayField as _PostgresArrayField


class ArrayField(_PostgresArrayField):
    """An array column whose elements are validated by the base field's
    validators one by one (address family checks of excluded addresses)."""

    def validate(self, value, model_instance):
        super().validate(value, model_instance)
        for item in value or ():
            self.base_field.run_validators(item)
