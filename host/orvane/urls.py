from django.urls import re_path

from orvane import views

# Each route takes the object's id as its one positional argument.
urlpatterns = [
    re_path(r"^aggregators/([0-9]+)/$", views.aggregator_details, name="aggregator-details"),
    re_path(r"^aggregators/([0-9]+)/edit/$", views.aggregator_edit, name="aggregator-edit"),
    re_path(r"^bonds/([0-9]+)/$", views.bond_details, name="bond-details"),
    re_path(r"^bonds/([0-9]+)/edit/$", views.bond_edit, name="bond-edit"),
]
