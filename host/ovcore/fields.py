"""Field types of the core application."""
import netfields as _netfields
from django.core.exceptions import ValidationError
from django.core.validators import MaxValueValidator, MinValueValidator
from django.db import models


class _RangeMixin:
    def __init__(self, *args, min_value=None, max_value=None, **kwargs):
        self.min_value = min_value
        self.max_value = max_value
        super().__init__(*args, **kwargs)
        if min_value is not None:
            self.validators.append(MinValueValidator(min_value))
        if max_value is not None:
            self.validators.append(MaxValueValidator(max_value))

    def deconstruct(self):
        name, path, args, kwargs = super().deconstruct()
        if self.min_value is not None:
            kwargs["min_value"] = self.min_value
        if self.max_value is not None:
            kwargs["max_value"] = self.max_value
        return name, path, args, kwargs

    def formfield(self, **kwargs):
        defaults = {"min_value": self.min_value, "max_value": self.max_value}
        defaults.update(kwargs)
        return super().formfield(**defaults)


class IntegerRangeField(_RangeMixin, models.IntegerField):
    pass


class FloatRangeField(_RangeMixin, models.FloatField):
    pass


class InetAddressField(_netfields.InetAddressField):
    """An address field that refuses zoned addresses ("fe80::1%eth0")
    instead of dropping the zone, which would change what the operator
    meant; routing and firewall text never see a scope id either way."""

    def to_python(self, value):
        if isinstance(value, str) and "%" in value:
            raise ValidationError("Addresses may not carry a scope id.", code="scope_id")
        if getattr(value, "scope_id", None) or getattr(getattr(value, "ip", None), "scope_id", None):
            raise ValidationError("Addresses may not carry a scope id.", code="scope_id")
        return super().to_python(value)
