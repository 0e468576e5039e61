"""Running BIRD's own parser over configuration text.

`bird_accepts(text)` writes the text to a file, with what BIRD needs around
it (a router id when the text has none, declarations of the tables it names
and does not declare), and returns BIRD's verdict. The nodes' closing line
includes their drop-in folder, which does not exist here and which BIRD
would refuse: `with_include_dir` points it at an empty folder.
"""
import os
import re
import subprocess
import tempfile

BIRD = "/usr/sbin/bird"
NODE_INCLUDE = 'include "/etc/bonding/bird/*.conf";'

_DECLARED = re.compile(r"^\s*(ipv4|ipv6) table (\w+);", re.M)
_USED = re.compile(r"\btable ([A-Za-z_]\w*);")


def undeclared_tables(text):
    declared = {name for _, name in _DECLARED.findall(text)}
    used = []
    for name in _USED.findall(text):
        if name not in declared and name not in used:
            used.append(name)
    return used


def surroundings(text, tables=True):
    lines = []
    if not re.search(r"^\s*router id ", text, re.M):
        lines.append("router id 192.0.2.1;")
    if not re.search(r"^\s*protocol ", text, re.M):
        lines.append("protocol device {}")
    if tables:
        for name in undeclared_tables(text):
            family = "ipv6" if name.endswith("ipv6") else "ipv4"
            lines.append("%s table %s;" % (family, name))
    return "\n".join(lines) + "\n" if lines else ""


def with_include_dir(text, folder):
    """The text with the node's drop-in include pointed at `folder`."""
    return text.replace(NODE_INCLUDE, 'include "%s/*.conf";' % folder)


def bird_parse(config):
    """(accepted, BIRD's message) for a complete configuration text."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bird.conf")
        with open(path, "w") as handle:
            handle.write(config)
        result = subprocess.run([BIRD, "-p", "-c", path], capture_output=True, text=True, timeout=30)
    return result.returncode == 0, (result.stdout + result.stderr).strip()


def bird_accepts(text, prefix="", tables=True):
    """BIRD's verdict on `text` preceded by `prefix` (filters or functions
    the text uses) and the router id and tables it needs."""
    config = surroundings(prefix + text, tables) + prefix + text
    return bird_parse(config)


def assert_bird_accepts(text, prefix="", tables=True):
    accepted, message = bird_accepts(text, prefix, tables)
    assert accepted, "BIRD refused the text: %s\n----\n%s%s" % (message, prefix, text)
