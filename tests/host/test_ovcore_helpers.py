"""Fields, validators and small helpers of the core application."""
import ipaddress

import pytest
from django.core.exceptions import NON_FIELD_ERRORS, ValidationError
from django.db.migrations.writer import MigrationWriter
from django.utils.module_loading import import_string

from ovcore.fields import FloatRangeField, IntegerRangeField
from ovcore.utils import ValidationErrorCollection, round_to_mbps
from ovcore.validators import AddressFamilyValidator, validate_no_scope_id, validate_strict_network


@pytest.mark.parametrize("field_class,value,ok", [
    (IntegerRangeField, 5, True),
    (IntegerRangeField, 0, False),
    (IntegerRangeField, 11, False),
    (FloatRangeField, 10.0, True),
    (FloatRangeField, 10.5, False),
])
def test_range_fields_validate_and_deconstruct(field_class, value, ok):
    field = field_class(min_value=1, max_value=10, default=5)
    if ok:
        field.run_validators(value)
    else:
        with pytest.raises(ValidationError):
            field.run_validators(value)
    name, path, args, kwargs = field.deconstruct()
    rebuilt = import_string(path)(*args, **kwargs)
    assert (rebuilt.min_value, rebuilt.max_value, rebuilt.default) == (1, 10, 5)


@pytest.mark.parametrize("version,value,ok", [
    (4, "192.0.2.1", True),
    (4, ipaddress.ip_interface("192.0.2.1/24"), True),
    (4, ipaddress.ip_network("192.0.2.0/24"), True),
    (4, "2001:db8::1", False),
    (6, "2001:db8::/64", True),
    (6, "192.0.2.1", False),
    (6, "not an address", False),
])
def test_address_family_validator(version, value, ok):
    validator = AddressFamilyValidator(version)
    if ok:
        validator(value)
    else:
        with pytest.raises(ValidationError):
            validator(value)


def test_address_family_validator_survives_migrations():
    text, imports = MigrationWriter.serialize(AddressFamilyValidator(6))
    namespace = {}
    exec("\n".join(sorted(imports)), namespace)
    assert eval(text, namespace) == AddressFamilyValidator(6)


@pytest.mark.parametrize("validator,value", [
    (validate_no_scope_id, "fe80::1%eth0"),
    (validate_no_scope_id, ipaddress.ip_address("fe80::1%2")),
    (validate_strict_network, "192.0.2.1/24"),
    (validate_strict_network, "2001:db8::1/64"),
])
def test_unsafe_addresses_are_refused(validator, value):
    with pytest.raises(ValidationError):
        validator(value)


def test_error_collection_gathers_and_raises_once():
    errors = ValidationErrorCollection()
    assert not errors
    errors.add(ValidationError("first"))
    errors.add(ValidationError({"space": "second"}))
    assert errors
    with pytest.raises(ValidationError) as e:
        raise errors
    assert e.value.message_dict == {NON_FIELD_ERRORS: ["first"], "space": ["second"]}


@pytest.mark.parametrize("rate,mbps", [(None, 0), (0, 0), (1499999, 1), (1500000, 2), (250e6, 250)])
def test_round_to_mbps(rate, mbps):
    assert round_to_mbps(rate) == mbps
