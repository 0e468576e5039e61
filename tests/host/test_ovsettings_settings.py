"""The global settings row: defaults that agree, validation and
`settings_changed`."""
import pytest
from django.core.exceptions import ValidationError

from ovsettings.models import Settings
from ovsettings.signals import settings_changed

pytestmark = pytest.mark.django_db


@pytest.fixture
def sent():
    calls = []

    def receiver(sender, changes, **kwargs):
        calls.append(changes)

    settings_changed.connect(receiver, dispatch_uid="test-settings-changed")
    yield calls
    settings_changed.disconnect(dispatch_uid="test-settings-changed")


def test_defaults_are_valid_and_agree():
    row = Settings.get()
    row.full_clean()
    assert Settings.get_setting("default_administrative_profile", cache=False) in row.administrative_profiles
    assert row.default_agg_check_recv_timeout < row.default_agg_check_interval


def test_only_changed_values_are_announced(sent):
    row = Settings.get()
    assert sent == []  # creating the row with its defaults changes nothing
    row.save()
    assert sent == []
    row.private_wan_mesh_port = 4790
    row.private_wan_encrypt_within_routing_groups = True
    row.save()
    assert sent == [
        {"private_wan_mesh_port": (4789, 4790), "private_wan_encrypt_within_routing_groups": (False, True)}
    ]
    Settings.get().save()
    assert len(sent) == 1


def test_a_first_row_with_other_values_announces_them(sent):
    Settings(flow_collection_aggregate="src_host,dst_host").save()
    assert sent == [{"flow_collection_aggregate": ("src_host,dst_host,src_port,dst_port,proto", "src_host,dst_host")}]


def test_uncached_reads_see_writes_the_cache_missed():
    assert Settings.get_setting("idmpq_leg_threshold") == 2
    Settings.objects.filter(pk=1).update(idmpq_leg_threshold=5)
    assert Settings.get_setting("idmpq_leg_threshold") == 2
    assert Settings.get_setting("idmpq_leg_threshold", cache=False) == 5
    with pytest.raises(KeyError):
        Settings.get_setting("_cached")


@pytest.mark.parametrize(
    "changes,field",
    [
        ({"default_administrative_profile": "gold"}, "default_administrative_profile"),
        ({"default_agg_check_recv_timeout": 5.0}, "default_agg_check_recv_timeout"),
        ({"flow_collection_aggregate": "src_host\n}"}, "flow_collection_aggregate"),
        ({"node_dns_servers": "8.8.8.8; reboot"}, "node_dns_servers"),
        ({"private_wan_mesh_port": 70000}, "private_wan_mesh_port"),
        ({"administrative_profiles": ["default", "x\ny"]}, "administrative_profiles"),
    ],
)
def test_bad_values_are_refused(changes, field):
    row = Settings.get()
    for name, value in changes.items():
        setattr(row, name, value)
    with pytest.raises(ValidationError) as error:
        row.full_clean()
    assert field in error.value.message_dict


def test_a_profile_added_to_the_list_may_become_the_default():
    row = Settings.get()
    row.administrative_profiles = ["default", "gold"]
    row.default_administrative_profile = "gold"
    row.full_clean()
