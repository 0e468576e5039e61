"""Configuration-update signals: what the node handlers hand to the
configuration distribution.

Each is sent with keywords only: `sender` (the node the update is for),
the changed object under `created`, `updated`, `deleted` or `removed`,
`config` (a document or a change set) where the event has one, and `user`.
"""
from django.dispatch import Signal

bond_created_configupdate = Signal()
bond_updated_configupdate = Signal()
bond_deleted_configupdate = Signal()

space_created_configupdate = Signal()
space_updated_configupdate = Signal()
space_removed_configupdate = Signal()

meshplan_updated_configupdate = Signal()

node_created_configupdate = Signal()
node_updated_configupdate = Signal()
node_deleted_configupdate = Signal()

connectedip_service_created_configupdate = Signal()
connectedip_service_updated_configupdate = Signal()
connectedip_service_deleted_configupdate = Signal()

bond_service_created_configupdate = Signal()
bond_service_updated_configupdate = Signal()
bond_service_deleted_configupdate = Signal()

addressing_created_configupdate = Signal()
addressing_updated_configupdate = Signal()
addressing_deleted_configupdate = Signal()

interface_created_configupdate = Signal()
interface_updated_configupdate = Signal()
interface_deleted_configupdate = Signal()

leg_renewed_dhcp_configupdate = Signal()
classification_profile_updated_configupdate = Signal()

# name -> signal, for the distribution's recorder and for tests.
CONFIGUPDATE_SIGNALS = {
    name: value for name, value in list(globals().items()) if name.endswith("_configupdate") and isinstance(value, Signal)
}
