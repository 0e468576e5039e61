from django.db import migrations

from ovnode.models.aggregator import LegacyAggregator


class Migration(migrations.Migration):
    """The legacy model is unmanaged: the view and its delete rule are
    created from the text the model carries."""

    dependencies = [
        ("ovnode", "0003_aggregator"),
    ]

    operations = [
        migrations.RunSQL(LegacyAggregator.SQL, reverse_sql="DROP VIEW IF EXISTS legacyaggregator_view;"),
    ]
