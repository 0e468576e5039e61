from django.db import migrations

from ovnode.models.aggregator import LegacyAggregator
from ovnode.models.bonder import LegacyBonder


class Migration(migrations.Migration):
    """The legacy models are unmanaged: their views and delete rules are
    created from the text each model carries."""

    dependencies = [
        ("ovnode", "0001_initial"),
        ("ovcore", "0002_initial"),
    ]

    operations = [
        migrations.RunSQL(LegacyAggregator.SQL, reverse_sql="DROP VIEW IF EXISTS legacyaggregator_view;"),
        migrations.RunSQL(LegacyBonder.SQL, reverse_sql="DROP VIEW IF EXISTS legacybonder_view;"),
    ]
