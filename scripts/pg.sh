#!/usr/bin/env bash
# The project's private PostgreSQL cluster: pg.sh start | stop | createdb NAME | status
#
# With PGHOST set, the caller's own server is used instead: start and stop
# leave the private cluster alone, and createdb creates the database on that
# server through libpq's variables (PGHOST, PGPORT, PGUSER, PGPASSWORD).
set -euo pipefail
cd "$(dirname "$0")/.."
PY=/usr/bin/python3
BIN=/usr/lib/postgresql/15/bin
BASE=$($PY host/orvane/pgsocket.py base)
DATA=$($PY host/orvane/pgsocket.py data)
SOCK=$($PY host/orvane/pgsocket.py socket)

# initdb and postgres refuse to run as root.
as_pg() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

running() { as_pg "$BIN/pg_ctl" -D "$DATA" status >/dev/null 2>&1; }

external() { [ -n "${PGHOST:-}" ]; }

start() {
  if external; then
    echo "PGHOST is set: using the PostgreSQL server at $PGHOST${PGPORT:+ port $PGPORT}, not the private cluster"
    return 0
  fi
  if [ "$(id -u)" = 0 ]; then
    install -d -o postgres -g postgres "$BASE" "$SOCK"
    # PostgreSQL refuses a data folder others may read; install's default
    # mode would open an existing one to them and fail the next start.
    install -d -m 0700 -o postgres -g postgres "$DATA"
  else
    mkdir -p "$BASE" "$DATA" "$SOCK"
  fi
  if [ ! -f "$DATA/PG_VERSION" ]; then
    as_pg "$BIN/initdb" -D "$DATA" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >"$BASE/initdb.log"
  fi
  if running; then return 0; fi
  # No TCP port: only the Unix socket in our own folder.
  as_pg "$BIN/pg_ctl" -D "$DATA" -l "$BASE/server.log" -w -t 60 \
    -o "-c listen_addresses='' -k $SOCK -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
    start >/dev/null
  echo "PostgreSQL running, socket in $SOCK"
}

stop() {
  if external; then return 0; fi
  if running; then as_pg "$BIN/pg_ctl" -D "$DATA" -m fast -w stop >/dev/null; echo "PostgreSQL stopped"; fi
}

# Creates the database when it is missing. The name reaches SQL only as a
# bound psql variable, and createdb quotes it itself.
createdb() {
  local db=$1
  local conn=()
  if ! external; then
    # The private cluster listens on its socket at the default port, whatever
    # the caller's PGPORT says.
    conn=(-h "$SOCK" -p 5432 -U postgres)
  fi
  local found
  found=$(printf '%s\n' "SELECT 1 FROM pg_database WHERE datname = :'db'" |
    "$BIN/psql" "${conn[@]}" -X -q -tA -v ON_ERROR_STOP=1 -v db="$db" -d postgres) || {
    echo "Cannot reach the database server${PGHOST:+ at $PGHOST} to look for database $db" >&2
    exit 1
  }
  if [ "$found" != 1 ]; then
    echo "Creating database $db${PGHOST:+ on $PGHOST}"
    "$BIN/createdb" "${conn[@]}" -- "$db"
  fi
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  createdb) createdb "${2:?database name}" ;;
  status) running && echo running || echo stopped ;;
  *) echo "usage: $0 start|stop|createdb NAME|status" >&2; exit 2 ;;
esac
