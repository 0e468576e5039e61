"""Project signals of the core application.

The bond signals are sent by the bond model with `sender` the bond class and
`instance` the bond; the allocation signals are sent before an IP allocation
or a delegated IP allocation leaves the database, so consumers can let go of
it while the row still exists.
"""
from django.dispatch import Signal

bond_created = Signal()
bond_updated = Signal()
bond_deleted = Signal()
bond_moved = Signal()
bond_changed_qos_profile = Signal()
bond_removed_qos_profile = Signal()
bond_restarted = Signal()
bond_active_legs_up = Signal()
bond_changed_classification_profile = Signal()
bond_removed_classification_profile = Signal()

pre_delete_allocation = Signal()
pre_delete_delegation = Signal()
