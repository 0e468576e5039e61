"""The boundary between the compiled models and Python: attribute lookups
of models that forward status reads, and the "attribute or default" read."""
import pytest
from django.apps import apps
from django.core.exceptions import ObjectDoesNotExist

import factories

FORWARDING = [("ovcore.Bond", "download_rate"), ("ovnode.Aggregator", "version"),
              ("ovnode.LegacyAggregator", "version")]


class ProbeError(AttributeError):
    pass


@pytest.fixture
def probe():
    """A property that queries once and then raises an attribute error of
    its own, installed on a model for one test."""
    installed = []
    calls = []

    def install(model):
        def getter(self):
            calls.append(1)
            list(apps.get_model("ovcore.Space").objects.all()[:1])
            raise ProbeError("the probe's own error")

        model.probe = property(getter)
        installed.append(model)
        return calls

    yield install
    for model in installed:
        del model.probe


@pytest.mark.django_db
@pytest.mark.parametrize("label,forwarded", FORWARDING)
def test_a_property_that_raises_runs_once_and_its_error_reaches_the_caller(label, forwarded, probe,
                                                                         django_assert_num_queries):
    model = apps.get_model(label)
    calls = probe(model)
    instance = model()
    with django_assert_num_queries(1), pytest.raises(ProbeError, match="the probe's own error"):
        instance.probe
    assert calls == [1]
    assert not hasattr(instance, "probe") and calls == [1, 1]


@pytest.mark.django_db
@pytest.mark.parametrize("label,forwarded", FORWARDING)
def test_unknown_names_fail_plainly_and_writes_stay_on_the_instance(label, forwarded):
    model = apps.get_model(label)
    instance = model()
    with pytest.raises(AttributeError) as caught:
        instance.no_such_member
    assert str(caught.value) == f"'{model.__name__}' object has no attribute 'no_such_member'"
    setattr(instance, forwarded, "42")
    assert getattr(instance, forwarded) == "42" and instance.__dict__[forwarded] == "42"


@pytest.mark.django_db
def test_forwarded_reads_come_from_the_status_row():
    agg = factories.with_status(factories.aggregator(), version="9.9")
    assert agg.version == "9.9"
    bond = apps.get_model("ovcore.Bond").objects.get(pk=factories.bond().pk)
    status = bond.bond_status
    assert bond.download_rate == status.download_rate


@pytest.mark.django_db
@pytest.mark.parametrize("error,propagates", [
    (AttributeError, False),           # an absent attribute: the default
    (ObjectDoesNotExist, True),        # a missing related row is not an absent attribute
])
def test_a_missing_related_row_is_not_an_absent_attribute(error, propagates):
    """The bond's save reads the acting user as an optional attribute."""
    Bond = apps.get_model("ovcore.Bond")
    kind = type("Missing", (error,) if error is AttributeError else (error, AttributeError), {})

    def user(self):
        raise kind("no row")

    bond = Bond.objects.get(pk=factories.bond().pk)
    Bond._user = property(user)
    try:
        if propagates:
            with pytest.raises(kind):
                bond.save()
        else:
            bond.save()
    finally:
        del Bond._user
