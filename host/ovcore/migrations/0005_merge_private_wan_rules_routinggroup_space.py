from django.db import migrations


class Migration(migrations.Migration):

    dependencies = [
        ('ovcore', '0004_private_wan_rules_mesh_plan'),
        ('ovcore', '0004_routinggroup_space'),
    ]

    operations = []
