#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (as root), or
# says which are missing.
set -euo pipefail
PKGS="g++ cmake make ccache pybind11-dev python3-dev python3-django python3-django-model-utils
python3-django-netfields python3-psycopg2 python3-pytest python3-pytest-django python3-pytest-xdist python3-hypothesis
postgresql bird2 nftables"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q $missing
else
  echo "Missing Debian packages. Install them as root with:" >&2
  echo "  apt-get update && apt-get install -y$missing" >&2
  exit 1
fi
