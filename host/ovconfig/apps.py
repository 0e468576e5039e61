from django.apps import AppConfig


class OvconfigConfig(AppConfig):
    name = "ovconfig"
    default = True

    def ready(self):
        from ovconfig import distribution

        distribution.connect()
