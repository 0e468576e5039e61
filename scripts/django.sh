#!/usr/bin/env bash
# Newer Django releases for the tests, from Debian's own packages:
#   django.sh fetch VERSION   unpack VERSION (4.2 or 5.2) unless it is there
#   django.sh path VERSION    fetch, then print the folder to put first on PYTHONPATH
#   django.sh mirror          print the mirror and its keyring that would be used
#
# 4.2 comes from Debian 13 (trixie), 5.2 from Debian unstable (sid), each
# with the packages it needs newer than Debian 12's. The packages are
# downloaded with `apt-get download` against an apt state of the build's own
# (lists, cache, sources list; no dpkg status), whose mirror is the one the
# machine's own apt sources name for its Debian release, and unpacked with
# `dpkg-deb -x` under build/django/ (DJANGO_DIR): nothing is installed and
# the machine's apt set-up is left as it is. Root and ordinary users alike.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=${DJANGO_DIR:-$PWD/build/django}
case $ROOT in /*) ;; *) ROOT=$PWD/$ROOT ;; esac

# The suite each version comes from and the packages taken from it besides
# python3-django: what that Django requires in a newer version than Debian 12
# has (5.2 needs asgiref 3.8.1 or later; 12 has 3.6.0). Debian 12's
# sqlparse, django-model-utils and django-netfields serve both.
suite_of() {
  case $1 in
    4.2) echo trixie ;;
    5.2) echo sid ;;
    *) echo "django.sh: no Debian suite is known for Django $1 (4.2 or 5.2)" >&2; exit 2 ;;
  esac
}
packages_of() {
  case $1 in
    4.2) echo python3-django ;;
    5.2) echo python3-django python3-asgiref ;;
  esac
}

# The machine's own Debian mirror and its keyring, from the sources entry
# for its release (one-line .list files and deb822 .sources files alike).
# APT_ETC and OS_RELEASE stand in for /etc/apt and /etc/os-release in tests.
mirror() {
  /usr/bin/python3 - <<'EOF'
import glob, os, re, sys

etc = os.environ.get("APT_ETC", "/etc/apt")
release = ""
for line in open(os.environ.get("OS_RELEASE", "/etc/os-release")):
    if line.startswith("VERSION_CODENAME="):
        release = line.split("=", 1)[1].strip().strip('"')

def entries():
    files = [etc + "/sources.list"] + sorted(glob.glob(etc + "/sources.list.d/*.list"))
    for name in files:
        if not os.path.exists(name):
            continue
        for line in open(name):
            line = line.split("#", 1)[0].strip()
            options = {}
            match = re.match(r"^(deb)\s+\[([^\]]*)\]\s+(.*)$", line)
            if match:
                for option in match.group(2).split():
                    key, _, value = option.partition("=")
                    options[key.lower()] = value
                words = match.group(3).split()
            else:
                words = line.split()
                if not words or words[0] != "deb":
                    continue
                words = words[1:]
            if len(words) >= 2:
                yield ["deb"], [words[0]], [words[1]], options.get("signed-by", ""), True
    for name in sorted(glob.glob(etc + "/sources.list.d/*.sources")):
        text = "".join(line for line in open(name) if not line.lstrip().startswith("#"))
        for stanza in re.split(r"\n\s*\n", text):
            fields, key = {}, None
            for line in stanza.splitlines():
                if line[:1] in (" ", "\t") and key:
                    fields[key] += "\n" + line.strip()
                elif ":" in line:
                    key, _, value = line.partition(":")
                    key = key.strip().lower()
                    fields[key] = value.strip()
            if not fields:
                continue
            signed = fields.get("signed-by", "")
            if "\n" in signed or signed.startswith("-----"):
                signed = ""  # an inline key: our own list cannot name it
            yield (fields.get("types", "").split(), fields.get("uris", "").split(),
                   fields.get("suites", "").split(), signed,
                   fields.get("enabled", "yes").lower() != "no")

# The entry for the release itself; else (a list that names the release
# "stable" and the like) the first of the Debian archive, whose path on
# every mirror is /debian.
found = [entry for entry in entries() if entry[4] and "deb" in entry[0] and entry[1]]
for types, uris, suites, signed, enabled in found:
    if release in suites:
        print(uris[0].rstrip("/"), signed)
        sys.exit(0)
for types, uris, suites, signed, enabled in found:
    if uris[0].rstrip("/").endswith("/debian"):
        print(uris[0].rstrip("/"), signed)
        sys.exit(0)
sys.exit("django.sh: no apt source for Debian %r in %s/sources.list or %s/sources.list.d/" % (release, etc, etc))
EOF
}

# apt with the build's own state: lists, cache and sources list in $APT, no
# installed packages, none of the machine's preferences or update hooks.
apt_state() {
  APT=$ROOT/apt
  mkdir -p "$APT/lists/partial" "$APT/cache/archives/partial" "$APT/etc/sources.list.d" "$APT/etc/preferences.d"
  local found uri keyring signed=""
  found=$(mirror) || exit 1
  read -r uri keyring <<<"$found"
  [ -n "$keyring" ] && signed="[signed-by=$keyring] "
  local suite
  for suite in trixie sid; do
    printf 'deb %s%s %s main\n' "$signed" "$uri" "$suite"
  done >"$APT/etc/sources.list.new"
  # Read before the machine's apt.conf.d: names the file read after it, which
  # keeps /etc/apt/apt.conf (proxies and the like) but drops the hooks that
  # would refresh the machine's own caches after our update.
  printf 'Dir::Etc::main "%s";\n' "$APT/etc/after.conf" >"$APT/etc/apt.conf"
  {
    [ -f /etc/apt/apt.conf ] && echo '#include "/etc/apt/apt.conf";'
    echo '#clear APT::Update::Pre-Invoke;'
    echo '#clear APT::Update::Post-Invoke;'
    echo '#clear APT::Update::Post-Invoke-Success;'
  } >"$APT/etc/after.conf"
  APTOPTS=(
    -o "Dir::State=$APT" -o "Dir::State::Lists=$APT/lists" -o Dir::State::status=/dev/null
    -o "Dir::Cache=$APT/cache" -o "Dir::Etc::SourceList=$APT/etc/sources.list"
    -o "Dir::Etc::SourceParts=$APT/etc/sources.list.d" -o "Dir::Etc::Preferences=$APT/etc/preferences"
    -o "Dir::Etc::PreferencesParts=$APT/etc/preferences.d" -o Acquire::Languages=none
    -q
  )
  # As root apt hands downloads to its _apt user, which may not write into
  # the build's folders; it would download as root all the same, warning.
  [ "$(id -u)" = 0 ] && APTOPTS+=(-o APT::Sandbox::User=root)
  if ! cmp -s "$APT/etc/sources.list.new" "$APT/etc/sources.list" || [ ! -f "$APT/updated" ]; then
    mv "$APT/etc/sources.list.new" "$APT/etc/sources.list"
    echo "Reading the package lists of trixie and sid from $uri..."
    APT_CONFIG=$APT/etc/apt.conf apt-get "${APTOPTS[@]}" update >"$APT/update.log" 2>&1 || {
      echo "django.sh: apt-get update failed; its output:" >&2
      sed 's/^/  /' "$APT/update.log" >&2
      exit 1
    }
    touch "$APT/updated"
  else
    rm -f "$APT/etc/sources.list.new"
  fi
}

fetch() {
  local version=$1 suite dest
  suite=$(suite_of "$version")
  dest=$ROOT/$version
  [ -f "$dest/ready" ] && return 0
  exec 8>>"$ROOT/.lock"
  flock 8
  [ -f "$dest/ready" ] && return 0
  apt_state
  rm -rf "$dest.new"
  mkdir -p "$dest.new/debs"
  local pkgs=() p
  for p in $(packages_of "$version"); do pkgs+=("$p/$suite"); done
  echo "Fetching Django $version from Debian $suite: ${pkgs[*]}"
  (cd "$dest.new/debs" && APT_CONFIG=$APT/etc/apt.conf apt-get "${APTOPTS[@]}" download "${pkgs[@]}") >"$dest.new/download.log" 2>&1 || {
    echo "django.sh: apt-get download failed; its output:" >&2
    sed 's/^/  /' "$dest.new/download.log" >&2
    exit 1
  }
  for p in "$dest.new"/debs/*.deb; do
    dpkg-deb -x "$p" "$dest.new/root"
  done
  local got
  got=$(PYTHONPATH=$dest.new/root/usr/lib/python3/dist-packages /usr/bin/python3 -c \
    'import django; print("%d.%d" % django.VERSION[:2], django.get_version())')
  if [ "${got%% *}" != "$version" ]; then
    echo "django.sh: Debian $suite now has Django ${got#* }, not $version" >&2
    exit 1
  fi
  echo "${got#* }" >"$dest.new/version"
  rm -rf "$dest"
  mv "$dest.new" "$dest"
  touch "$dest/ready"
}

[ "${1:-}" = mirror ] && { mirror; exit; }
[ $# = 2 ] || { echo "usage: $0 fetch|path VERSION | mirror" >&2; exit 2; }
mkdir -p "$ROOT"
case $1 in
  fetch) fetch "$2" ;;
  path) fetch "$2" >&2; echo "$ROOT/$2/root/usr/lib/python3/dist-packages" ;;
  *) echo "usage: $0 fetch|path VERSION" >&2; exit 2 ;;
esac
