# shellcheck shell=bash
# A private PostgreSQL cluster for a test: made by initdb in a temporary
# folder, reached only through a Unix socket there (no TCP), run by an
# unprivileged user (nobody when the test runs as root, as CI does), with a
# password that clients take from PGPASSWORD. Source it, then
#   pg_cluster_start        sets pg_dir and pg_db (a libpq connection string)
#   pg_cluster_stop         stops it and removes its folder (call it from a trap)
#   pg_cluster_db NAME      a further database, its connection string printed
#   pg_cluster_halt         stops the server at once, as a crash would
#   pg_cluster_restart      starts a stopped cluster again
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
pg_dir=""
# A port of its own: clusters of tests running at once keep apart.
pg_port=$((20000 + RANDOM % 20000))

pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u nobody -- "$@"
  else
    "$@"
  fi
}

pg_cluster_start() {
  [ -x "$pg_bin/initdb" ] || { echo "FAIL: PostgreSQL's initdb is not installed" >&2; return 1; }
  # Short and in /tmp: a socket's path must stay within 107 bytes.
  pg_dir=$(mktemp -d /tmp/quodex-pg.XXXXXX)
  chmod 755 "$pg_dir"
  [ "$(id -u)" -ne 0 ] || chown nobody "$pg_dir"
  export PGPASSWORD="pw-$RANDOM$RANDOM-secret"
  printf '%s\n' "$PGPASSWORD" >"$pg_dir/pwfile"
  pg_as_owner "$pg_bin/initdb" -D "$pg_dir/data" -U quodex --pwfile="$pg_dir/pwfile" \
    --auth=scram-sha-256 -E UTF8 --no-sync >"$pg_dir/initdb.log" 2>&1 ||
    { cat "$pg_dir/initdb.log" >&2; return 1; }
  rm -f "$pg_dir/pwfile"
  pg_cluster_restart
  pg_db=$(pg_cluster_db fleet)
}

pg_cluster_db() { # NAME
  "$pg_bin/createdb" -h "$pg_dir" -p "$pg_port" -U quodex "$1"
  echo "host=$pg_dir port=$pg_port user=quodex dbname=$1"
}

pg_cluster_restart() {
  pg_as_owner "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -w -s \
    -o "-c listen_addresses='' -c unix_socket_directories='$pg_dir' -p $pg_port -c fsync=off" \
    start ||
    { cat "$pg_dir/server.log" >&2; return 1; }
}

pg_cluster_halt() {
  pg_as_owner "$pg_bin/pg_ctl" -D "$pg_dir/data" -w -s -m immediate stop
}

pg_cluster_stop() {
  [ -n "$pg_dir" ] || return 0
  [ ! -f "$pg_dir/data/postmaster.pid" ] || pg_cluster_halt || true
  rm -rf "$pg_dir"
  pg_dir=""
}
