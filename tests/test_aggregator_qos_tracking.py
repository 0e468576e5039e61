"""QoS profiles gained or lost by an aggregator around a bond change."""
from unittest import mock

import pytest

import factories
from ovnode.models.aggregator import Aggregator
from ovqos.models import Profile

pytestmark = pytest.mark.django_db


@pytest.fixture
def announced():
    """(event, profile id, user) per handler call."""
    calls = []

    def created(self, qos_profile, user):
        calls.append(("created", qos_profile.id, user))

    def removed(self, qos_profile, user):
        calls.append(("removed", qos_profile.id, user))

    with mock.patch.object(Aggregator, "qos_profile_created_handler", created), \
            mock.patch.object(Aggregator, "qos_profile_removed_handler", removed):
        yield calls


@pytest.fixture
def agg():
    return factories.aggregator()


def test_without_a_snapshot_nothing_is_asked(agg, announced, django_assert_num_queries):
    factories.bond(agg, qos_profile=factories.qos_profile())
    with django_assert_num_queries(0):
        agg.handle_related_changes_create()
        agg.handle_related_changes_remove(user="someone")
    assert announced == []


def test_gained_and_lost_profiles(agg, announced):
    kept, lost, gained = (factories.qos_profile() for _ in range(3))
    factories.bond(agg, qos_profile=kept)
    moving = factories.bond(agg, qos_profile=lost)
    # still used by another bond of the aggregator as secondary
    factories.bond(factories.aggregator(), secondary_aggregator=agg, qos_profile=kept)
    agg.cache_related()
    assert agg._cached_qos_profile_ids == {kept.id, lost.id}
    moving.qos_profile = gained
    # written without the bond's own save, whose announcements would run the
    # aggregator's handlers before the test asks for them
    factories.store(moving)
    agg.handle_related_changes_create("user")
    agg.handle_related_changes_remove(user="user")
    assert announced == [("created", gained.id, "user"), ("removed", lost.id, "user")]


def test_unchanged_set_announces_nothing(agg, announced):
    factories.bond(agg, qos_profile=factories.qos_profile())
    agg.cache_related()
    agg.handle_related_changes_create()
    agg.handle_related_changes_remove()
    assert announced == []


def test_snapshot_is_kept_and_user_defaults_to_none(agg, announced):
    agg.cache_related()
    profile = factories.qos_profile()
    factories.bond(agg, qos_profile=profile)
    agg.handle_related_changes_create()
    agg.handle_related_changes_create()
    assert announced == [("created", profile.id, None)] * 2


def test_profiles_that_no_longer_exist_are_not_announced(agg, announced):
    profile = factories.qos_profile()
    agg.cache_related()
    with mock.patch.object(Aggregator, "active_qos_profile_ids", new_callable=mock.PropertyMock,
                           return_value={profile.id, 999999}):
        agg.handle_related_changes_create()
    assert announced == [("created", profile.id, None)]


def test_snapshot_lives_on_the_object_only(agg, announced):
    agg.cache_related()
    other_copy = Aggregator.objects.get(pk=agg.pk)
    factories.bond(agg, qos_profile=factories.qos_profile())
    other_copy.handle_related_changes_create()
    assert announced == []


def test_a_failing_handler_stops_the_announcements(agg):
    agg.cache_related()
    for _ in range(2):
        factories.bond(agg, qos_profile=factories.qos_profile())
    with mock.patch.object(Aggregator, "qos_profile_created_handler", side_effect=RuntimeError("gone")) as handler:
        with pytest.raises(RuntimeError, match="gone"):
            agg.handle_related_changes_create()
    assert handler.call_count == 1
    assert Profile.objects.count() >= 2


def test_unknown_keyword_is_refused(agg):
    agg.cache_related()
    with pytest.raises(TypeError):
        agg.handle_related_changes_create(usr=None)
