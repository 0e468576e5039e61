"""Detail and edit pages of nodes and bonds.

The operators' pages are served by the management server; this host only
answers their addresses, so that links built by the models resolve.
"""
from django.http import HttpResponse


def _page(kind, action, object_id):
    return HttpResponse("%s %s %s\n" % (kind, object_id, action), content_type="text/plain; charset=utf-8")


def aggregator_details(request, object_id):
    return _page("aggregator", "details", object_id)


def aggregator_edit(request, object_id):
    return _page("aggregator", "edit", object_id)


def bond_details(request, object_id):
    return _page("bond", "details", object_id)


def bond_edit(request, object_id):
    return _page("bond", "edit", object_id)
