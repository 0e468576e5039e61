"""Spaces: the tree that bonds, nodes and allocations belong to."""
from django.apps import apps
from django.db import models, transaction
from django.db.models import Exists, OuterRef, Q

from ovcore.validators import SPACE_KEY_MAX_LENGTH, validate_space_key


class Space(models.Model):
    name = models.CharField(max_length=128)
    key = models.CharField(max_length=SPACE_KEY_MAX_LENGTH, unique=True, validators=[validate_space_key])
    parent = models.ForeignKey("self", null=True, blank=True, related_name="children", on_delete=models.PROTECT)
    # Nested-set position in the tree, kept by `rebuild_tree`: a space's
    # descendants are the spaces with lft inside (lft, rght).
    lft = models.PositiveIntegerField(default=0, editable=False)
    rght = models.PositiveIntegerField(default=0, editable=False)
    archived = models.BooleanField(default=False)
    use_parent_routing_groups = models.BooleanField(default=True)
    routing_groups = models.ManyToManyField("ovcore.RoutingGroup", blank=True, related_name="spaces")
    # The space's private WAN settings; filled in by the first save.
    private_wan = models.OneToOneField("ovcore.MeshPlan", null=True, blank=True, related_name="space",
                                       on_delete=models.PROTECT)

    class Meta:
        app_label = "ovcore"
        ordering = ["lft"]

    def __str__(self):
        return self.name

    # ------------------------------------------------------------ the tree

    def save(self, *args, **kwargs):
        created = self.pk is None
        moved = False
        if not created:
            moved = type(self).objects.filter(pk=self.pk).exclude(
                parent_id=self.parent_id).exists()
        with transaction.atomic(using=kwargs.get("using")):
            super().save(*args, **kwargs)
            if created or moved:
                type(self).rebuild_tree()
                self.refresh_from_db(fields=["lft", "rght"])
            if created:
                NodeSetup.objects.get_or_create(space=self)
                self._ensure_private_wan()

    def _ensure_private_wan(self):
        """Every space has its private WAN settings row, created with it."""
        try:
            field = self._meta.get_field("private_wan")
        except Exception:
            return
        if getattr(self, field.attname) is None:
            plan = field.related_model()
            plan.save()
            setattr(self, field.name, plan)
            type(self).objects.filter(pk=self.pk).update(**{field.attname: plan.pk})

    @classmethod
    def rebuild_tree(cls):
        """Numbers the whole tree again, children in name order. Spaces are
        few and move rarely, so one pass over all of them is cheap."""
        rows = list(cls.objects.order_by("name", "id").values_list("id", "parent_id"))
        children = {}
        for pk, parent in rows:
            children.setdefault(parent, []).append(pk)
        numbers = {}
        counter = 0
        stack = [(pk, False) for pk in reversed(children.get(None, []))]
        while stack:
            pk, done = stack.pop()
            counter += 1
            if done:
                numbers[pk] = (numbers[pk][0], counter)
                continue
            numbers[pk] = (counter, None)
            stack.append((pk, True))
            stack.extend((child, False) for child in reversed(children.get(pk, [])))
        for pk, (lft, rght) in numbers.items():
            cls.objects.filter(pk=pk).exclude(lft=lft, rght=rght).update(lft=lft, rght=rght)

    @property
    def is_root_space(self):
        return self.parent_id is None

    def is_descendant_of(self, space):
        """True when this space lies strictly below `space`."""
        if space is None or space.pk == self.pk:
            return False
        return space.lft < self.lft and self.rght < space.rght

    def get_ancestors(self, include_self=False):
        qs = type(self).objects.filter(lft__lte=self.lft, rght__gte=self.rght)
        if not include_self:
            qs = qs.exclude(pk=self.pk)
        return qs

    def get_descendants(self, include_self=False):
        qs = type(self).objects.filter(lft__gte=self.lft, rght__lte=self.rght)
        if not include_self:
            qs = qs.exclude(pk=self.pk)
        return qs

    # ------------------------------------------------- what the space allows

    def _valid_routing_group_ids(self):
        ids = set(self.routing_groups.values_list("id", flat=True))
        if self.use_parent_routing_groups:
            if self.parent_id is None:
                RoutingGroup = apps.get_model("ovcore", "RoutingGroup")
                ids.update(RoutingGroup.objects.values_list("id", flat=True))
            else:
                ids.update(self.parent._valid_routing_group_ids())
        return ids

    @property
    def valid_routing_groups(self):
        """Routing groups given to this space, plus those of its parent while
        it uses its parent's; the root uses every routing group."""
        RoutingGroup = apps.get_model("ovcore", "RoutingGroup")
        return RoutingGroup.objects.filter(id__in=self._valid_routing_group_ids(), archived=False)

    @property
    def valid_aggregators(self):
        """Aggregators of this space or of a space above it, in a routing
        group this space may use."""
        Aggregator = apps.get_model("ovnode", "Aggregator")
        return Aggregator.objects.filter(
            space__in=self.get_ancestors(include_self=True),
            routing_group__in=self.valid_routing_groups,
        )

    @property
    def valid_aggregator_spaces(self):
        """Spaces whose bonds may use an aggregator of this space: the space
        and those below it (the converse of `valid_aggregators`)."""
        return self.get_descendants(include_self=True)

    @property
    def valid_qos_profiles(self):
        return apps.get_model("ovqos", "Profile").objects.all()

    @property
    def valid_classification_profiles(self):
        return apps.get_model("classify", "ClassificationProfile").objects.all()

    @property
    def valid_flow_collectors(self):
        return apps.get_model("flowcollection", "FlowCollector").objects.all()

    @property
    def valid_provider_profiles(self):
        return apps.get_model("ovcore", "ProviderProfile").objects.all()

    @property
    def available_delegations(self):
        """Delegated networks this space may allocate from."""
        DelegatedIPAllocation = apps.get_model("ovcore", "DelegatedIPAllocation")
        return DelegatedIPAllocation.objects.filter(space=self)

    # ------------------------------------------------ nodes serving the space

    @property
    def active_aggregators(self):
        """Aggregators that carry a bond of this space, as primary, secondary
        or current aggregator."""
        Aggregator = apps.get_model("ovnode", "Aggregator")
        Bond = apps.get_model("ovcore", "Bond")
        # One probe per aggregator, the roles ORed inside it: PostgreSQL then
        # answers each probe from the (role, space) indexes of the bond
        # table, at a cost that follows the aggregators. A subquery per role
        # reads every bond of the space, and an EXISTS per role lets the
        # planner hash each one over the same bonds.
        return Aggregator.objects.filter(Exists(Bond._base_manager.filter(
            Q(aggregator=OuterRef("pk")) | Q(secondary_aggregator=OuterRef("pk"))
            | Q(current_aggregator=OuterRef("pk")),
            space=self))).distinct()

    @property
    def active_aggregator_ids(self):
        # A set: the ordering would only add the joins it sorts by.
        return set(self.active_aggregators.order_by().values_list("id", flat=True))

    @property
    def privatewanrouters(self):
        """Unarchived private WAN routers of the routing groups that the
        space's active aggregators belong to."""
        PrivateWANRouter = apps.get_model("ovnode", "PrivateWANRouter")
        groups = self.active_aggregators.values_list("routing_group_id", flat=True)
        return PrivateWANRouter.objects.filter(routing_group_id__in=groups, archived=False)

    @property
    def privatewanrouter_ids(self):
        return set(self.privatewanrouters.values_list("id", flat=True))

    # -------------------------------------------------- snapshot of relations

    def cache_related(self):
        # The routers from the aggregators just read, instead of probing the
        # bonds for the active aggregators a second time.
        active = self.active_aggregator_ids
        Aggregator = apps.get_model("ovnode", "Aggregator")
        PrivateWANRouter = apps.get_model("ovnode", "PrivateWANRouter")
        groups = Aggregator.objects.filter(id__in=active).order_by().values_list("routing_group_id", flat=True)
        self._cached_privatewanrouter_ids = set(
            PrivateWANRouter.objects.filter(routing_group_id__in=groups, archived=False).values_list("id", flat=True))
        self._cached_active_aggregator_ids = active
        self._has_related_cache = True

    def handle_related_changes_create(self, user=None):
        """Tells the aggregators that started serving the space since the
        snapshot, and the space's routers about them."""
        if not getattr(self, "_has_related_cache", False):
            return
        self._handle_gained(user, self.active_aggregator_ids)

    def _handle_gained(self, user, active):
        Aggregator = apps.get_model("ovnode", "Aggregator")
        gained = active - self._cached_active_aggregator_ids
        if not gained:
            return
        routers = list(self.privatewanrouters)
        for aggregator in Aggregator.objects.filter(id__in=gained):
            aggregator.space_created_handler(self, user)
            for router in routers:
                router.aggregator_created_handler(aggregator, user)

    def handle_related_changes(self, user=None, skip_create=False):
        """Reacts to every change since the snapshot: gained aggregators
        (unless `skip_create`) and aggregators that stopped serving it."""
        if not getattr(self, "_has_related_cache", False):
            return
        # Read once: the handlers of gained aggregators write no bond rows.
        active = self.active_aggregator_ids
        if not skip_create:
            self._handle_gained(user, active)
        Aggregator = apps.get_model("ovnode", "Aggregator")
        PrivateWANRouter = apps.get_model("ovnode", "PrivateWANRouter")
        lost = self._cached_active_aggregator_ids - active
        if not lost:
            return
        routers = list(PrivateWANRouter.objects.filter(id__in=self._cached_privatewanrouter_ids))
        for aggregator in Aggregator.objects.filter(id__in=lost):
            aggregator.space_deleted_handler(self, user)
            for router in routers:
                router.aggregator_deleted_handler(aggregator, user)

    # ------------------------------------------------------------ documents

    def get_config_dict_v1(self, expand_related=True):
        return {"id": self.id, "name": self.name, "key": self.key}

    def get_config_dict_v2(self, expand_related=True):
        return {"id": self.id, "name": self.name, "key": self.key, "parent": self.parent_id}


class NodeSetup(models.Model):
    """How new nodes of a space are installed. The preseed root password is
    handed to the installer of each new bonder as its authorization
    password, so it is kept as given; it is never part of a text form."""

    space = models.OneToOneField(Space, related_name="node_setup", on_delete=models.CASCADE)
    preseed_root_password = models.CharField(max_length=128, blank=True, default="")

    class Meta:
        app_label = "ovcore"

    def __str__(self):
        return "Node setup of %s" % self.space_id

    def __repr__(self):
        return "<NodeSetup: space %s>" % self.space_id
