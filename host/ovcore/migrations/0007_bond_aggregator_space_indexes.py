"""Indexes that answer "has this aggregator a bond of this space, in this
role?" with one index probe, so that the aggregators serving a space are
found at a cost that follows the aggregators, not the bonds of the space.

Kept out of the model declarations: they are a reading aid of the host's
statements, not part of the bond's schema.
"""
from django.db import migrations

ROLES = ("aggregator", "secondary_aggregator", "current_aggregator")

FORWARD = "\n".join(
    "CREATE INDEX IF NOT EXISTS ovcore_bond_{r}_space ON ovcore_bond ({r}_id, space_id);".format(r=role)
    for role in ROLES)

BACKWARD = "\n".join("DROP INDEX IF EXISTS ovcore_bond_{r}_space;".format(r=role) for role in ROLES)


class Migration(migrations.Migration):

    dependencies = [
        ("ovcore", "0006_bond_tunnel_blocks"),
    ]

    operations = [migrations.RunSQL(FORWARD, BACKWARD)]
