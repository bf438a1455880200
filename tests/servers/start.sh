#!/bin/bash
# Starts a throwaway PostgreSQL 15 and MariaDB on 127.0.0.1 in STATE_DIR and writes
# STATE_DIR/servers.env (root-only) with how to reach them; MYSQL_SOCKET_USER/PASSWORD name an
# account that MariaDB accepts only through its socket. Idempotent: a second call while both
# servers answer does nothing. Never prints a password. TESSARO_PG_SHARED_BUFFERS and
# TESSARO_MY_BUFFER_POOL size the servers' caches (16MB each unless set; the benchmark sets
# them large enough to hold its data).
set -euo pipefail
umask 077

usage() { echo "usage: $0 STATE_DIR" >&2; exit 2; }
[[ $# -eq 1 && -n "$1" ]] || usage
[[ $(id -u) -eq 0 ]] || { echo "start.sh: must run as root" >&2; exit 1; }

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
schema=$(cd "$here/../fixtures" && pwd)/schema.sql
mkdir -p "$1"
state=$(cd "$1" && pwd)
marker="$state/.tessaro-test-servers"
env_file="$state/servers.env"
pg_bin=/usr/lib/postgresql/15/bin
pg_buffers=${TESSARO_PG_SHARED_BUFFERS:-16MB}
my_buffers=${TESSARO_MY_BUFFER_POOL:-16M}
[[ $pg_buffers =~ ^[0-9]+[kMG]?B?$ && $my_buffers =~ ^[0-9]+[KMG]?$ ]] || { echo "start.sh: bad buffer size" >&2; exit 2; }

log() { echo "start.sh: $*" >&2; }

ensure_packages() {
  local missing=()
  [[ -x $pg_bin/initdb ]] || missing+=(postgresql-15)
  command -v mariadb-install-db >/dev/null && command -v mariadbd >/dev/null || missing+=(mariadb-server)
  command -v mariadb >/dev/null || missing+=(mariadb-client)
  if ((${#missing[@]})); then
    log "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2 ||
      { apt-get update >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2; }
  fi
}

# A TCP port that nothing listens on now (checked against the kernel's socket tables).
free_port() {
  local port hex
  for _ in $(seq 200); do
    port=$((20000 + SRANDOM % 40000))
    hex=$(printf '%04X' "$port")
    if ! grep -qs ":$hex " /proc/net/tcp /proc/net/tcp6; then
      echo "$port"; return 0
    fi
  done
  return 1
}

random_password() { head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 24; }

servers_alive() {
  [[ -f $env_file ]] || return 1
  # shellcheck disable=SC1090,SC2153  # the names come from the sourced file
  ( source "$env_file"
    runuser -u postgres -- "$pg_bin/pg_isready" -q -h "$PG_SOCKET_DIR" -p "$PG_PORT" &&
    mariadb-admin --no-defaults --socket="$MYSQL_SOCKET" -u root --silent ping >/dev/null 2>&1 )
}

if [[ -f $marker ]] && servers_alive; then
  exit 0
fi
# A half-started or stale state: clear it first.
if [[ -e $state/pg || -e $state/my || -f $marker ]]; then
  "$here/stop.sh" "$state"
  mkdir -p "$state"
fi
ensure_packages
touch "$marker"
chmod 0711 "$state"   # the server users must reach their own directories below

start_postgres() {
  local base="$state/pg" port
  mkdir -p "$base/data" "$base/run"
  chown -R postgres:postgres "$base"
  chmod 0700 "$base/data" "$base/run"
  chmod 0711 "$base"
  runuser -u postgres -- "$pg_bin/initdb" -D "$base/data" -U postgres --auth-local=trust \
    --auth-host=scram-sha-256 --encoding=UTF8 --locale=C.UTF-8 --no-sync >"$base/initdb.log" 2>&1 ||
    { log "initdb failed, see $base/initdb.log"; return 1; }
  for _ in 1 2 3; do
    port=$(free_port)
    if runuser -u postgres -- "$pg_bin/pg_ctl" -D "$base/data" -l "$base/server.log" -w -t 30 \
         -o "-c listen_addresses=127.0.0.1 -p $port -k $base/run -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c shared_buffers=$pg_buffers" \
         start >/dev/null 2>&1; then
      echo "$port" >"$base/port"; return 0
    fi
  done
  log "PostgreSQL did not start, see $base/server.log"; return 1
}

start_mariadb() {
  local base="$state/my" port
  mkdir -p "$base/data" "$base/run" "$base/tmp"
  chown -R mysql:mysql "$base"
  # Its own temporary directory: a shared /tmp may be cleaned under a long statement's temp table.
  chmod 0700 "$base/data" "$base/tmp"
  chmod 0755 "$base/run"
  chmod 0711 "$base"
  mariadb-install-db --no-defaults --datadir="$base/data" --user=mysql --skip-test-db \
    --auth-root-authentication-method=socket --skip-name-resolve --innodb-log-file-size=8M \
    --innodb-buffer-pool-size=16M >"$base/install.log" 2>&1 ||
    { log "mariadb-install-db failed, see $base/install.log"; return 1; }
  for _ in 1 2 3; do
    port=$(free_port)
    mariadbd --no-defaults --user=mysql --datadir="$base/data" --socket="$base/run/mysqld.sock" \
      --port="$port" --bind-address=127.0.0.1 --skip-name-resolve --pid-file="$base/run/mysqld.pid" \
      --log-error="$base/server.log" --innodb-buffer-pool-size="$my_buffers" --innodb-log-file-size=8M \
      --tmpdir="$base/tmp" \
      --innodb-flush-log-at-trx-commit=0 --innodb-fast-shutdown=3 --innodb-buffer-pool-dump-at-shutdown=OFF \
      --innodb-buffer-pool-load-at-startup=OFF --skip-log-bin </dev/null >/dev/null 2>&1 &
    local pid=$!
    echo "$pid" >"$base/server.pid"
    for _ in $(seq 150); do
      if mariadb-admin --no-defaults --socket="$base/run/mysqld.sock" -u root --silent ping >/dev/null 2>&1; then
        my_port=$port; my_sock=$base/run/mysqld.sock; return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  log "MariaDB did not start, see $base/server.log"; return 1
}

# Both servers come up side by side; MariaDB's bootstrap is the slower one.
start_postgres &
pg_job=$!
start_mariadb || { wait "$pg_job" || true; exit 1; }
wait "$pg_job"
pg_port=$(cat "$state/pg/port")
pg_sock=$state/pg/run

pg_user=tessaro
pg_password=$(random_password)
my_user=tessaro
my_password=$(random_password)
# An account that exists only for socket logins: refused over TCP, accepted through the socket.
my_socket_user=tsock
my_socket_password=$(random_password)
db=qexstats2

# Passwords go to the clients on standard input (printf is a shell builtin), never in argv.
printf "CREATE ROLE %s LOGIN PASSWORD '%s';\nCREATE DATABASE %s OWNER %s;\n" \
  "$pg_user" "$pg_password" "$db" "$pg_user" |
  runuser -u postgres -- "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$pg_sock" -p "$pg_port" -U postgres -d postgres >/dev/null
runuser -u postgres -- "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$pg_sock" -p "$pg_port" -U "$pg_user" -d "$db" \
  <"$schema" >/dev/null

printf "CREATE DATABASE %s;\nCREATE USER '%s'@'127.0.0.1' IDENTIFIED BY '%s';\nCREATE USER '%s'@'localhost' IDENTIFIED BY '%s';\nGRANT ALL ON %s.* TO '%s'@'127.0.0.1';\nGRANT ALL ON %s.* TO '%s'@'localhost';\n" \
  "$db" "$my_user" "$my_password" "$my_user" "$my_password" "$db" "$my_user" "$db" "$my_user" |
  mariadb --no-defaults --socket="$my_sock" -u root
printf "CREATE USER '%s'@'localhost' IDENTIFIED BY '%s';\nGRANT ALL ON %s.* TO '%s'@'localhost';\n" \
  "$my_socket_user" "$my_socket_password" "$db" "$my_socket_user" |
  mariadb --no-defaults --socket="$my_sock" -u root
mariadb --no-defaults --socket="$my_sock" -u root "$db" <"$schema"

tmp="$env_file.tmp"
{
  printf 'PG_HOST=%q\nPG_PORT=%q\nPG_USER=%q\nPG_PASSWORD=%q\nPG_DB=%q\nPG_SOCKET_DIR=%q\n' \
    127.0.0.1 "$pg_port" "$pg_user" "$pg_password" "$db" "$pg_sock"
  printf 'MYSQL_HOST=%q\nMYSQL_PORT=%q\nMYSQL_USER=%q\nMYSQL_PASSWORD=%q\nMYSQL_DB=%q\nMYSQL_SOCKET=%q\n' \
    127.0.0.1 "$my_port" "$my_user" "$my_password" "$db" "$my_sock"
  printf 'MYSQL_SOCKET_USER=%q\nMYSQL_SOCKET_PASSWORD=%q\n' "$my_socket_user" "$my_socket_password"
} >"$tmp"
chown root:root "$tmp"
chmod 0600 "$tmp"
mv "$tmp" "$env_file"
log "PostgreSQL on 127.0.0.1:$pg_port, MariaDB on 127.0.0.1:$my_port; settings in $env_file"
