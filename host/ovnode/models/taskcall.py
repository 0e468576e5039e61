"""Calls of node tasks, kept for the task runner outside this host."""
from django.db import models


class TaskCall(models.Model):
    task = models.CharField(max_length=64)
    arguments = models.JSONField(default=list)
    created = models.DateTimeField(auto_now_add=True)

    class Meta:
        app_label = "ovnode"
        ordering = ["id"]

    def __str__(self):
        return "%s%s" % (self.task, tuple(self.arguments))
