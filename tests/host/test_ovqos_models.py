"""Which profiles and collectors a space's bonds may use, and the profile
documents the nodes get."""
import pytest

from classify.models import ClassificationProfile
from flowcollection.models import FlowCollector
from ovcore.models import Space
from ovqos.models import PacketFilter, Profile, TrafficClass

import factories

pytestmark = pytest.mark.django_db


@pytest.mark.parametrize("model, fields", [
    (Profile, {}), (ClassificationProfile, {}), (FlowCollector, {"address": "192.0.2.1"}),
])
def test_available_in_a_space_are_its_own_its_ancestors_and_the_global_ones(model, fields):
    root = factories.root_space()
    child = Space.objects.create(name="Child", key="child", parent=root)
    grandchild = Space.objects.create(name="Grandchild", key="gchild", parent=child)
    sibling = Space.objects.create(name="Sibling", key="sib", parent=root)
    rows = {name: model.objects.create(name=name, space=space, **fields)
            for name, space in (("global", None), ("root", root), ("child", child), ("sibling", sibling),
                                ("grandchild", grandchild))}
    available = set(model.objects.available_in(child).values_list("name", flat=True))
    assert available == {"global", "root", "child"}
    assert rows["sibling"] not in model.objects.available_in(grandchild)


def test_profile_documents_carry_classes_and_filters_in_order():
    profile = Profile.objects.create(name="voice")
    second = TrafficClass.objects.create(profile=profile, name="bulk", priority=7)
    first = TrafficClass.objects.create(profile=profile, name="voice", priority=0, guaranteed_percent=20)
    PacketFilter.objects.create(traffic_class=first, protocol="udp", destination_port=5060)
    document = Profile.objects.prefetch_related("trafficclass_set__packetfilter_set").get().get_config_dict_v2()
    assert [c["name"] for c in document["traffic_classes"]] == ["bulk", "voice"]
    assert document["traffic_classes"][1]["packet_filters"][0]["destination_port"] == 5060
    assert second.get_config_dict()["packet_filters"] == []
    assert profile.get_config_dict_v1()["classes"] == document["traffic_classes"]
