#!/usr/bin/env bash
# The project's private PostgreSQL cluster:
#   pg.sh start | stop | status | createdb NAME | where
#
# With PGHOST set, the caller's own server is used instead: start and stop
# leave the private cluster alone, and createdb creates the database on that
# server through libpq's variables (PGHOST, PGPORT, PGUSER, PGPASSWORD).
# Without PGHOST those variables are left to whatever other server the
# caller keeps them for: the private cluster is always its own socket, the
# default port and the postgres role.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=/usr/bin/python3
BIN=/usr/lib/postgresql/15/bin
BASE=$($PY host/orvane/pgsocket.py base)
DATA=$($PY host/orvane/pgsocket.py data)
SOCK=$($PY host/orvane/pgsocket.py socket)
LOG=$BASE/server.log

external() { [ -n "${PGHOST:-}" ]; }

if ! external; then
  # The server takes its port from PGPORT, psql its role from PGUSER, and so on.
  for var in $(compgen -e); do
    case $var in PGDATABASE) ;; PG*) unset "$var" ;; esac
  done
fi

# initdb and postgres refuse to run as root. Every command runs from a folder
# the postgres user may enter, wherever the checkout is.
as_pg() {
  if [ "$(id -u)" = 0 ]; then (cd / && runuser -u postgres -- "$@"); else (cd / && "$@"); fi
}

running() { as_pg "$BIN/pg_ctl" -D "$DATA" status >/dev/null 2>&1; }

# One start or stop at a time: two runs at once would both initdb, or both
# start a server on the same folder.
lock() {
  exec 9>>"$BASE/lock"
  if ! flock -w 300 9; then
    echo "Another start or stop of the private cluster in $BASE has held its lock for 5 minutes; is it stuck?" >&2
    exit 1
  fi
}

# The last lines of a log, after a line saying what failed and where the log is.
show_log() {
  echo "$1; the last lines of its log, $2:" >&2
  tail -n 20 "$2" 2>/dev/null | sed 's/^/  /' >&2 || true
}

# A server that still runs on a data folder deleted under it writes into the
# new folder of the same name when it stops, and spoils that cluster.
orphan() {
  local proc parent
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/cwd" 2>/dev/null)" = "$DATA (deleted)" ] || continue
    parent=$(sed -n 's/^PPid:[[:space:]]*//p' "$proc/status" 2>/dev/null) || continue
    if [ "$(readlink "/proc/$parent/cwd" 2>/dev/null)" != "$DATA (deleted)" ]; then
      echo "${proc#/proc/}"
      return 0
    fi
  done
  return 1
}

refuse_orphan() {
  local pid
  if pid=$(orphan); then
    echo "A PostgreSQL server (process $pid) still runs on the deleted data folder $DATA; stop it first" \
      "with: kill -INT $pid" >&2
    exit 1
  fi
}

# pg_ctl hands the server's options to a shell: the socket folder goes in
# single quotes.
quoted() { printf "'%s'" "${1//\'/\'\\\'\'}"; }

start() {
  if external; then
    echo "PGHOST is set: using the PostgreSQL server at $PGHOST${PGPORT:+ port $PGPORT}, not the private cluster"
    return 0
  fi
  if [ "$(id -u)" = 0 ]; then
    install -d -o postgres -g postgres "$BASE"
  else
    mkdir -p "$BASE"
  fi
  lock
  if running; then return 0; fi
  refuse_orphan
  if [ "$(id -u)" = 0 ]; then
    install -d -o postgres -g postgres "$SOCK"
    # PostgreSQL refuses a data folder others may read; install's default
    # mode would open an existing one to them and fail the next start.
    install -d -m 0700 -o postgres -g postgres "$DATA"
  else
    mkdir -p "$DATA" "$SOCK"
  fi
  if [ ! -f "$DATA/PG_VERSION" ]; then
    if ! as_pg "$BIN/initdb" -D "$DATA" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >"$BASE/initdb.log" 2>&1; then
      show_log "initdb could not create the private cluster in $DATA" "$BASE/initdb.log"
      exit 1
    fi
  fi
  # No TCP port: only the Unix socket in our own folder.
  if ! as_pg "$BIN/pg_ctl" -D "$DATA" -l "$LOG" -w -t 60 \
    -o "-c listen_addresses='' -p 5432 -k $(quoted "$SOCK") -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
    start >/dev/null 2>&1 9>&-; then
    show_log "The private PostgreSQL cluster in $DATA did not start" "$LOG"
    exit 1
  fi
  echo "PostgreSQL running, socket in $SOCK"
}

stop() {
  if external; then return 0; fi
  [ -d "$BASE" ] || { refuse_orphan; return 0; }
  lock
  if running; then
    as_pg "$BIN/pg_ctl" -D "$DATA" -m fast -w stop >/dev/null 9>&-
    echo "PostgreSQL stopped"
  else
    refuse_orphan
  fi
}

status() {
  if external; then
    echo "PGHOST is set: the private cluster is not used"
  elif running; then
    echo running
  elif pid=$(orphan); then
    echo "stopped; but a server (process $pid) still runs on the deleted data folder $DATA"
  else
    echo stopped
  fi
}

where() {
  external && return 0
  echo "The private PostgreSQL cluster keeps running (data in $DATA, log in $LOG); \`make db-stop\` stops it."
}

# What psql said, worded as a refused login or as a server not reached.
unreachable() {
  local said
  said=$(sed 's/^psql: error: //' "$1" | tr -s '[:space:]' ' ' | sed 's/ $//')
  if grep -qE 'password authentication failed|no password supplied|no pg_hba.conf entry|authentication failed|role ".*" does not exist|not permitted to log in' "$1"; then
    if external; then
      echo "The PostgreSQL server at $PGHOST refused the login of role ${PGUSER:-$(id -un)} (check PGUSER and PGPASSWORD): $said" >&2
    else
      echo "The private PostgreSQL cluster refused the login of role postgres: $said" >&2
    fi
  elif external; then
    echo "Cannot reach the PostgreSQL server at $PGHOST${PGPORT:+ port $PGPORT} (check PGHOST and PGPORT, and that the server runs): $said" >&2
  else
    echo "Cannot reach the private PostgreSQL cluster (socket in $SOCK; \`make db\` starts it; its log: $LOG): $said" >&2
  fi
}

# Creates the database when it is missing. The name reaches SQL only as a
# bound psql variable, and createdb quotes it itself.
createdb() {
  local db=$1 conn=() found
  if ! external; then
    conn=(-h "$SOCK" -p 5432 -U postgres)
  fi
  SAID=$(mktemp)
  trap 'rm -f "$SAID"' EXIT
  exists() {
    printf '%s\n' "SELECT 1 FROM pg_database WHERE datname = :'db'" |
      "$BIN/psql" "${conn[@]}" -X -q -tA -v ON_ERROR_STOP=1 -v db="$db" -d postgres 2>"$SAID"
  }
  if ! found=$(exists); then
    unreachable "$SAID"
    exit 1
  fi
  if [ "$found" != 1 ]; then
    echo "Creating database $db${PGHOST:+ on $PGHOST}"
    # Another run may have created it in the meantime.
    if ! "$BIN/createdb" "${conn[@]}" -- "$db" 2>"$SAID" && [ "$(exists)" != 1 ]; then
      cat "$SAID" >&2
      exit 1
    fi
  fi
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  createdb) createdb "${2:?database name}" ;;
  status) status ;;
  where) where ;;
  *) echo "usage: $0 start|stop|status|createdb NAME|where" >&2; exit 2 ;;
esac
