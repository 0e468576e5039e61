"""Where the project's private PostgreSQL cluster keeps its data and socket.

Shared by the settings and by scripts/pg.sh (which asks this module), so both
always agree. The cluster lives under the checkout in `.pg/`, unless the
socket path would pass the ~100 bytes Unix sockets allow, or the checkout
cannot be reached by the `postgres` user that runs the server when we are
root, or its path holds a character that pg_ctl's shell or libpq's host
lists would read as their own; then it lives in a folder under /tmp named
after the checkout.
"""
import hashlib
import os
import stat

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _others_can_enter(path):
    path = os.path.abspath(path)
    while True:
        if not os.stat(path).st_mode & stat.S_IXOTH:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


def base_dir(repo=REPO):
    local = os.path.join(repo, ".pg")
    fits = len(local) + len("/run/.s.PGSQL.65535") <= 90
    reachable = not (hasattr(os, "geteuid") and os.geteuid() == 0) or _others_can_enter(repo)
    # pg_ctl passes the data folder and the log to a shell in double quotes;
    # a comma would split the socket folder into two.
    plain = not any(c in local for c in '"$`\\,\n')
    if fits and reachable and plain:
        return local
    return "/tmp/orvane-pg-" + hashlib.sha256(repo.encode()).hexdigest()[:12]


def socket_dir(repo=REPO):
    return os.path.join(base_dir(repo), "run")


def data_dir(repo=REPO):
    return os.path.join(base_dir(repo), "data")


if __name__ == "__main__":
    import sys

    print({"base": base_dir, "socket": socket_dir, "data": data_dir}[sys.argv[1]]())
