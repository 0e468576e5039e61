"""Renderer of one routing filter into BIRD 2 text.

A filter is written as one `filter` block: each term tests the route's
network against its prefix set (only routes of the set's family can match)
and accepts or rejects; the default action ends the block.
"""
from dynamic_routing.api.types.base import field
from dynamic_routing.bird import syntax
from dynamic_routing.bird.recording import record


class Filter:
    @staticmethod
    def as_bird(value):
        record(value)
        name = syntax.symbol(field(value, "bird_name"))
        lines = ["filter %s {" % name]
        for term in field(value, "terms") or []:
            action = syntax.choice(field(term, "action"), ("accept", "reject"), "action")
            checked = [syntax.prefix_pattern(pattern) for pattern in field(term, "networks") or []]
            if not checked:
                raise ValueError("a filter term without networks")
            versions = {net.version for net, _ in checked}
            if len(versions) != 1:
                raise ValueError("the networks of one term must be of one address family")
            net_type = "NET_IP4" if versions == {4} else "NET_IP6"
            lines.append("    if net.type = %s && net ~ [ %s ] then {" % (net_type, ", ".join(t for _, t in checked)))
            lines.append("        %s;" % action)
            lines.append("    }")
        default = field(value, "default_action") or "accept"
        lines.append("    %s;" % syntax.choice(default, ("accept", "reject"), "default action"))
        lines.append("}")
        return "\n" + "\n".join(lines) + "\n"
