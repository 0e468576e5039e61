"""The Debian mirror scripts/django.sh fetches newer Django releases from:
the one the machine's own apt sources name for its release, in either of
apt's formats."""
import os
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"

MAIN = f"""Types: deb
# a snapshot of the archive
URIs: http://mirror.example/debian/
Suites: bookworm bookworm-updates
Components: main
Signed-By: {KEYRING}
"""
SECURITY = f"""Types: deb
URIs: http://mirror.example/debian-security
Suites: bookworm-security
Components: main
Signed-By: {KEYRING}
"""
OTHER = """Types: deb
URIs: https://vendor.example/apt
Suites: nodistro
Components: main
"""

# (files under the apt folder, what the script prints or None for a refusal)
CASES = [
    ("deb822", {"sources.list.d/debian.sources": SECURITY + "\n" + MAIN},
     f"http://mirror.example/debian {KEYRING}"),
    ("one line with options", {"sources.list": f"# the archive\n\ndeb [arch=amd64 signed-by={KEYRING}] "
                                               "http://mirror.example/debian bookworm main contrib\n"},
     f"http://mirror.example/debian {KEYRING}"),
    ("one line", {"sources.list": "deb-src http://src.example/debian bookworm main\n"
                                  "deb http://mirror.example/debian bookworm main\n"},
     "http://mirror.example/debian"),
    ("disabled entry skipped", {"sources.list.d/a.sources": MAIN.replace("mirror.example", "old.example")
                                + "Enabled: no\n\n" + MAIN},
     f"http://mirror.example/debian {KEYRING}"),
    ("other vendors' lists first", {"sources.list.d/a.list": "deb https://vendor.example/apt nodistro main\n",
                                    "sources.list.d/b.sources": OTHER + "\n" + MAIN},
     f"http://mirror.example/debian {KEYRING}"),
    ("inline key", {"sources.list.d/debian.sources": MAIN.replace(
        f"Signed-By: {KEYRING}", "Signed-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n abc\n")},
     "http://mirror.example/debian"),
    ("release named by its alias", {"sources.list": "deb http://mirror.example/debian/ stable main\n"
                                                    "deb http://mirror.example/debian-security stable-security main\n"},
     "http://mirror.example/debian"),
    ("sources only", {"sources.list": "deb-src http://mirror.example/debian bookworm main\n"}, None),
    ("nothing", {}, None),
]


@pytest.mark.parametrize("files, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_the_mirror_is_the_one_the_machines_sources_name(tmp_path, files, expected):
    etc = tmp_path / "apt"
    (etc / "sources.list.d").mkdir(parents=True)
    for name, text in files.items():
        (etc / name).write_text(text)
    release = tmp_path / "os-release"
    release.write_text('PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nVERSION_CODENAME=bookworm\n')
    done = subprocess.run([os.path.join(REPO, "scripts", "django.sh"), "mirror"], capture_output=True, text=True,
                          env=dict(os.environ, APT_ETC=str(etc), OS_RELEASE=str(release)))
    if expected is None:
        assert done.returncode != 0 and "no apt source for Debian 'bookworm'" in done.stderr
    else:
        assert (done.returncode, done.stdout.strip()) == (0, expected)
