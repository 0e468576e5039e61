"""Node tasks.

The task runner that pushes configuration-management state to nodes lives
outside this host; each call is queued as a `TaskCall` row for it to take.
"""
from ovconfig.configupdatemixin import plain_value


def _queue(task, *arguments):
    from ovnode.models.taskcall import TaskCall

    return TaskCall.objects.create(task=task, arguments=plain_value(list(arguments)))


def write_salt_state(bonder_id):
    """Write the configuration-management state of one bonder."""
    _queue("write_salt_state", bonder_id)


def sync_salt_dns_servers(ids_list):
    """Push the DNS servers of the given bonders to their nodes."""
    _queue("sync_salt_dns_servers", list(ids_list))


def recorded_calls(task=None):
    """The queued calls, oldest first, as (task, arguments) pairs."""
    from ovnode.models.taskcall import TaskCall

    rows = TaskCall.objects.all()
    if task is not None:
        rows = rows.filter(task=task)
    return [(row.task, row.arguments) for row in rows]
