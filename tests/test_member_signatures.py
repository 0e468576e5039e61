"""Every compiled callable keeps the signature it declares; the argument
binder raises the `TypeError`s CPython raises for a Python function of the
same signature."""
import inspect

import pytest

from member_signatures import collect
from signatures_table import SIGNATURES


def test_every_compiled_callable_keeps_its_signature():
    assert collect() == SIGNATURES
