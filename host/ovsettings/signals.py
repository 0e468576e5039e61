from django.dispatch import Signal

# Sent after the global settings row is saved with changed values;
# `changes` maps each changed setting's name to (old value, new value).
settings_changed = Signal()
