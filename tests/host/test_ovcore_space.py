"""The space tree and what a space allows."""
import pytest
from django.core.exceptions import ValidationError

from ovcore.models import RoutingGroup, Space
from ovcore.space import get_root_space_id
from ovcore.validators import validate_space_key

import factories

pytestmark = pytest.mark.django_db


def make(name, parent=None, **kw):
    space = Space(name=name, key=kw.pop("key", name[:7]), parent=parent, **kw)
    space.save()
    return space


@pytest.fixture
def tree():
    root = factories.root_space()
    a = make("a", root)
    a1 = make("a1", a)
    b = make("b", root)
    for s in (root, a, a1, b):
        s.refresh_from_db()
    return root, a, a1, b


def test_tree_numbering_and_descendants(tree):
    root, a, a1, b = tree
    assert a1.is_descendant_of(a) and a1.is_descendant_of(root)
    assert not a.is_descendant_of(a1)
    assert not a.is_descendant_of(a)
    assert not b.is_descendant_of(a)
    assert list(Space.objects.values_list("name", flat=True)) == [root.name, "a", "a1", "b"]
    assert set(a1.get_ancestors().values_list("name", flat=True)) == {root.name, "a"}


def test_moving_a_subtree_renumbers_it(tree):
    root, a, a1, b = tree
    a.parent = b
    a.save()
    a1.refresh_from_db()
    b.refresh_from_db()
    assert a1.is_descendant_of(b)
    assert root.is_root_space and not b.is_root_space


def test_root_space_id_is_created_once():
    first = get_root_space_id()
    assert get_root_space_id() == first
    assert Space.objects.get(pk=first).is_root_space


def test_new_space_gets_its_node_setup():
    space = make("site")
    assert space.node_setup.preseed_root_password == ""
    space.node_setup.preseed_root_password = "s3cret"
    space.node_setup.save()
    assert "s3cret" not in str(space.node_setup) + repr(space.node_setup)


def test_valid_routing_groups_follow_the_parent(tree):
    root, a, a1, b = tree
    g1, g2 = RoutingGroup.objects.create(name="g1"), RoutingGroup.objects.create(name="g2")
    # The root uses every group; a child without groups of its own inherits.
    assert set(a1.valid_routing_groups) == {g1, g2}
    a.use_parent_routing_groups = False
    a.save()
    a.routing_groups.add(g1)
    a1.refresh_from_db()
    assert set(a1.valid_routing_groups) == {g1}
    a1.use_parent_routing_groups = False
    a1.save()
    assert set(a1.valid_routing_groups) == set()


@pytest.mark.parametrize("key,ok", [
    ("abc", True),
    ("a_1", True),
    ("abcdefg", True),            # msh-abcdefg-int is 15 characters
    ("abcdefgh", False),          # one more no longer fits an interface name
    ("1abc", False),              # not a BIRD symbol
    ("a-b", False),
    ("a b", False),
    ("a;}", False),
    ("a\n", False),
    ("", False),
])
def test_space_keys_fit_bird_symbols_and_interface_names(key, ok):
    if ok:
        validate_space_key(key)
        assert len("msh-%s-int" % key) <= 15
    else:
        with pytest.raises(ValidationError):
            validate_space_key(key)


def test_full_clean_refuses_hostile_key():
    with pytest.raises(ValidationError) as e:
        Space(name="x", key="x}#").full_clean()
    assert "key" in e.value.error_dict


def test_a_snapshot_holds_the_active_aggregators_and_their_groups_routers():
    from ovnode.models.privatewanrouter import PrivateWANRouter

    groups = [factories.routing_group() for _ in range(3)]
    serving = [factories.aggregator(routing_group_=g) for g in groups[:2]]
    idle = factories.aggregator(routing_group_=groups[2])
    space = factories.space()
    factories.bond(serving[0], space=space)
    factories.bond(idle, secondary_aggregator=serving[1], space=space, current_aggregator=idle)
    routers = [PrivateWANRouter.objects.create(name="pwr%d" % n, routing_group=g, ip="10.9.0.%d" % (n + 1),
                                               archived=(n == 1))
               for n, g in enumerate(groups)]
    factories.aggregator(routing_group_=groups[2])  # serves no bond of the space
    space.cache_related()
    assert space._cached_active_aggregator_ids == space.active_aggregator_ids == {a.pk for a in serving + [idle]}
    assert space._cached_privatewanrouter_ids == space.privatewanrouter_ids == {routers[0].pk, routers[2].pk}

    empty = factories.space()
    empty.cache_related()
    assert empty._cached_active_aggregator_ids == empty._cached_privatewanrouter_ids == set()
