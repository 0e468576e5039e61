from django.db import migrations

from ovcore.models.leg import LegacyLeg


class Migration(migrations.Migration):
    dependencies = [
        ("ovcore", "0002_initial"),
    ]

    operations = [
        migrations.RunSQL(LegacyLeg.SQL, reverse_sql="DROP VIEW IF EXISTS ovcore_legacyleg_view;"),
    ]
