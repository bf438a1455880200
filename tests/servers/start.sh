#!/bin/bash
# Starts a throwaway PostgreSQL 15 and MariaDB on 127.0.0.1 that live as long as the caller (ctest,
# or the shell that ran this). Their state goes in a new private directory under /tmp, which the
# server accounts can reach wherever the checkout is; LINK becomes a symlink to it, and
# LINK/servers.env (root-only) says how to reach the servers; MYSQL_SOCKET_USER/PASSWORD name an
# account that MariaDB accepts only through its socket. A watchdog runs stop.sh once the caller
# has gone, however it ended. Every call starts afresh. Never prints a password.
# TESSARO_PG_SHARED_BUFFERS and TESSARO_MY_BUFFER_POOL size the servers' caches (16MB each unless
# set; the benchmark sets them large enough to hold its data).
set -euo pipefail
umask 077

usage() { echo "usage: $0 LINK" >&2; exit 2; }
[[ $# -eq 1 && -n "$1" ]] || usage
[[ $(id -u) -eq 0 ]] || { echo "start.sh: must run as root" >&2; exit 1; }

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
schema=$(cd "$here/../fixtures" && pwd)/schema.sql
mkdir -p "$(dirname "$1")"
link=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
owner=$PPID
marker=.tessaro-test-servers
pg_bin=/usr/lib/postgresql/15/bin
# The server programs run as their own accounts, which may not enter the caller's directory.
cd /
pg_buffers=${TESSARO_PG_SHARED_BUFFERS:-16MB}
my_buffers=${TESSARO_MY_BUFFER_POOL:-16M}
[[ $pg_buffers =~ ^[0-9]+[kMG]?B?$ && $my_buffers =~ ^[0-9]+[KMG]?$ ]] || { echo "start.sh: bad buffer size" >&2; exit 2; }

log() { echo "start.sh: $*" >&2; }
fail_with_log() { log "$1, its log ends:"; tail -n 25 "$2" >&2 || true; }

ensure_packages() {
  local missing=()
  [[ -x $pg_bin/initdb ]] || missing+=(postgresql-15)
  # The partitioned tables of a central database, as pg_partman makes them.
  [[ -f /usr/share/postgresql/15/extension/pg_partman.control ]] || missing+=(postgresql-15-partman)
  command -v mariadb-install-db >/dev/null && command -v mariadbd >/dev/null || missing+=(mariadb-server)
  command -v mariadb >/dev/null || missing+=(mariadb-client)
  command -v pgbouncer >/dev/null || missing+=(pgbouncer)
  if ((${#missing[@]})); then
    log "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2 ||
      { apt-get update >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2; }
  fi
}

# Directories of earlier runs whose watchdog is gone (killed along with everything else, or a
# reboot): nobody holds their lock any more.
clear_leftovers() {
  local dir
  for dir in /tmp/tessaro-servers.*; do
    [[ -d $dir && ! -L $dir && -O $dir && -f $dir/$marker ]] || continue
    flock -n "$dir/lock" "$here/stop.sh" --locked "$dir" 2>/dev/null && log "removed the leftovers of an earlier run in $dir"
  done
  return 0
}

# The watchdog holds the directory's lock for as long as it lives, so a directory that carries the
# marker but whose lock is free is a leftover. It leaves its process group in watchdog.pid and
# stops everything once the owner has gone. It is detached from this script so that neither a
# timeout of this script nor Ctrl-C in the caller's terminal ends it.
start_watchdog() {
  # shellcheck disable=SC2016  # expanded by the watchdog's shell
  ( setsid flock -n "$state/lock" bash -c \
      'touch "$1/$2"; echo "$PPID" >"$1/watchdog.pid"
       tail --pid="$3" -f /dev/null; rm -f "$1/watchdog.pid"; exec "$4" --locked "$1"' \
      tessaro-servers-watchdog "$state" "$marker" "$owner" "$here/stop.sh" </dev/null >/dev/null 2>&1 & )
  for _ in $(seq 100); do
    [[ -s $state/watchdog.pid ]] && return 0
    sleep 0.05
  done
  log "the watchdog did not start"; rm -rf -- "$state"; return 1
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

clear_leftovers
# The servers this link named before (a run that was killed) go first.
"$here/stop.sh" "$link"
ensure_packages

state=$(mktemp -d /tmp/tessaro-servers.XXXXXX)
chmod 0711 "$state"   # root's; the server accounts only pass through to their own directories
start_watchdog
ln -s "$state" "$link.new.$$"
mv -Tf "$link.new.$$" "$link"
env_file="$state/servers.env"

start_postgres() {
  local base="$state/pg" port
  mkdir -p "$base/data" "$base/run"
  chown -R postgres:postgres "$base"
  chmod 0700 "$base/data" "$base/run"
  chmod 0711 "$base"
  runuser -u postgres -- "$pg_bin/initdb" -D "$base/data" -U postgres --auth-local=trust \
    --auth-host=scram-sha-256 --encoding=UTF8 --locale=C.UTF-8 --no-sync >"$base/initdb.log" 2>&1 ||
    { fail_with_log "initdb failed" "$base/initdb.log"; return 1; }
  pg_start_on_free_port "$base/data" "$base/server.log" "$base/port" \
    "-c synchronous_commit=off -c full_page_writes=off -c shared_buffers=$pg_buffers" ||
    { fail_with_log "PostgreSQL did not start" "$base/server.log"; return 1; }
}

# pg_start_on_free_port DATA LOG PORT_FILE OPTIONS: a cluster on 127.0.0.1 at a free port (three
# tries), its socket in pg/run; the port goes to PORT_FILE.
pg_start_on_free_port() {
  local port
  for _ in 1 2 3; do
    port=$(free_port)
    if runuser -u postgres -- "$pg_bin/pg_ctl" -D "$1" -l "$2" -w -t 30 \
         -o "-c listen_addresses=127.0.0.1 -p $port -k $state/pg/run -c fsync=off $4" start >/dev/null 2>&1; then
      echo "$port" >"$3"; return 0
    fi
  done
  return 1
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
    { fail_with_log "mariadb-install-db failed" "$base/install.log"; return 1; }
  for _ in 1 2 3; do
    port=$(free_port)
    mariadbd --no-defaults --user=mysql --datadir="$base/data" --socket="$base/run/mysqld.sock" \
      --port="$port" --bind-address=127.0.0.1 --skip-name-resolve --pid-file="$base/run/mysqld.pid" \
      --log-error="$base/server.log" --innodb-buffer-pool-size="$my_buffers" --innodb-log-file-size=8M \
      --tmpdir="$base/tmp" \
      --innodb-flush-log-at-trx-commit=0 --innodb-fast-shutdown=3 --innodb-buffer-pool-dump-at-shutdown=OFF \
      --innodb-buffer-pool-load-at-startup=OFF --skip-log-bin --performance-schema=ON </dev/null >/dev/null 2>&1 &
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
  fail_with_log "MariaDB did not start" "$base/server.log"; return 1
}

# A hot standby of the PostgreSQL server, made with pg_basebackup, that cancels a statement at once
# when replay conflicts with it (no feedback to the primary, no delay granted).
start_standby() {
  local base="$state/pg"
  runuser -u postgres -- "$pg_bin/pg_basebackup" -D "$base/standby" -h "$base/run" -p "$pg_port" -U postgres \
    -X stream -R --checkpoint=fast >"$base/basebackup.log" 2>&1 || { fail_with_log "pg_basebackup failed" "$base/basebackup.log"; return 1; }
  chmod 0700 "$base/standby"
  pg_start_on_free_port "$base/standby" "$base/standby.log" "$base/standby_port" \
    "-c hot_standby=on -c hot_standby_feedback=off -c max_standby_streaming_delay=0 -c shared_buffers=16MB" ||
    { fail_with_log "the PostgreSQL standby did not start" "$base/standby.log"; return 1; }
}

# Debian's PgBouncer in transaction pooling mode in front of the PostgreSQL server: it refuses
# startup parameters it does not know, and gives each transaction whichever server connection is
# free.
start_pgbouncer() {
  local base="$state/pg/bouncer" port
  mkdir -p "$base"
  port=$(free_port)
  printf '"%s" "%s"\n' "$pg_user" "$pg_password" >"$base/userlist.txt"
  # Any other database by its own name too: the fleet's tests make private ones.
  printf '[databases]\n%s = host=127.0.0.1 port=%s dbname=%s\n* = host=127.0.0.1 port=%s\n[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = %s\n' \
    "$db" "$pg_port" "$db" "$pg_port" "$port" >"$base/pgbouncer.ini"
  printf 'unix_socket_dir =\nauth_type = scram-sha-256\nauth_file = %s\npool_mode = transaction\ndefault_pool_size = 2\npidfile = %s\nlogfile = %s\n' \
    "$base/userlist.txt" "$base/pgbouncer.pid" "$base/pgbouncer.log" >>"$base/pgbouncer.ini"
  chown -R postgres:postgres "$base"
  chmod 0700 "$base"
  runuser -u postgres -- pgbouncer -d -q "$base/pgbouncer.ini" || { fail_with_log "PgBouncer did not start" "$base/pgbouncer.log"; return 1; }
  for _ in $(seq 100); do
    grep -qs ":$(printf '%04X' "$port") " /proc/net/tcp && { pgb_port=$port; return 0; }
    sleep 0.05
  done
  fail_with_log "PgBouncer did not listen" "$base/pgbouncer.log"; return 1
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
# An account whose name needs no encoding anywhere: the client libraries take it as written.
odd_user='t?%@ x'
odd_password=$(random_password)
# An account allowed one connection at a time: a second one finds no free slot.
slots_user=tslots
slots_password=$(random_password)
# An account that exists only for socket logins: refused over TCP, accepted through the socket.
my_socket_user=tsock
my_socket_password=$(random_password)
db=qexstats2

# Passwords go to the clients on standard input (printf is a shell builtin), never in argv.
# A database of its own for the standby's replay conflicts: the other tests' sessions in the
# statistics database would hold back the vacuum that makes them.
printf "CREATE ROLE %s LOGIN PASSWORD '%s';\nCREATE DATABASE %s OWNER %s;\nCREATE DATABASE conflicts OWNER %s;\n" \
  "$pg_user" "$pg_password" "$db" "$pg_user" "$pg_user" |
  runuser -u postgres -- "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$pg_sock" -p "$pg_port" -U postgres -d postgres >/dev/null
runuser -u postgres -- "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$pg_sock" -p "$pg_port" -U "$pg_user" -d "$db" \
  <"$schema" >/dev/null
printf "CREATE ROLE \"%s\" LOGIN PASSWORD '%s';\nCREATE ROLE %s LOGIN CONNECTION LIMIT 1 PASSWORD '%s';\nGRANT SELECT ON ALL TABLES IN SCHEMA public TO \"%s\", %s;\n" \
  "$odd_user" "$odd_password" "$slots_user" "$slots_password" "$odd_user" "$slots_user" |
  runuser -u postgres -- "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$pg_sock" -p "$pg_port" -U postgres -d "$db" >/dev/null
start_standby
start_pgbouncer

printf "CREATE DATABASE %s;\nCREATE USER '%s'@'127.0.0.1' IDENTIFIED BY '%s';\nCREATE USER '%s'@'localhost' IDENTIFIED BY '%s';\nGRANT ALL ON %s.* TO '%s'@'127.0.0.1';\nGRANT ALL ON %s.* TO '%s'@'localhost';\n" \
  "$db" "$my_user" "$my_password" "$my_user" "$my_password" "$db" "$my_user" "$db" "$my_user" |
  mariadb --no-defaults --socket="$my_sock" -u root
printf "CREATE USER '%s'@'localhost' IDENTIFIED BY '%s';\nGRANT ALL ON %s.* TO '%s'@'localhost';\n" \
  "$my_socket_user" "$my_socket_password" "$db" "$my_socket_user" |
  mariadb --no-defaults --socket="$my_sock" -u root
mariadb --no-defaults --socket="$my_sock" -u root "$db" <"$schema"
printf "CREATE USER '%s'@'127.0.0.1' IDENTIFIED BY '%s';\nGRANT SELECT ON %s.* TO '%s'@'127.0.0.1';\nGRANT SELECT ON performance_schema.session_connect_attrs TO '%s'@'127.0.0.1';\nCREATE USER '%s'@'127.0.0.1' IDENTIFIED BY '%s' WITH MAX_USER_CONNECTIONS 1;\nGRANT SELECT ON %s.* TO '%s'@'127.0.0.1';\n" \
  "$odd_user" "$odd_password" "$db" "$odd_user" "$my_user" "$slots_user" "$slots_password" "$db" "$slots_user" |
  mariadb --no-defaults --socket="$my_sock" -u root

tmp="$env_file.tmp"
{
  printf 'PG_HOST=%q\nPG_PORT=%q\nPG_USER=%q\nPG_PASSWORD=%q\nPG_DB=%q\nPG_SOCKET_DIR=%q\n' \
    127.0.0.1 "$pg_port" "$pg_user" "$pg_password" "$db" "$pg_sock"
  printf 'MYSQL_HOST=%q\nMYSQL_PORT=%q\nMYSQL_USER=%q\nMYSQL_PASSWORD=%q\nMYSQL_DB=%q\nMYSQL_SOCKET=%q\n' \
    127.0.0.1 "$my_port" "$my_user" "$my_password" "$db" "$my_sock"
  printf 'MYSQL_SOCKET_USER=%q\nMYSQL_SOCKET_PASSWORD=%q\n' "$my_socket_user" "$my_socket_password"
  printf 'ODD_USER=%q\nODD_PASSWORD=%q\nSLOTS_USER=%q\nSLOTS_PASSWORD=%q\n' "$odd_user" "$odd_password" \
    "$slots_user" "$slots_password"
  printf 'PG_STANDBY_PORT=%q\nPGBOUNCER_PORT=%q\n' "$(cat "$state/pg/standby_port")" "$pgb_port"
} >"$tmp"
chown root:root "$tmp"
chmod 0600 "$tmp"
mv "$tmp" "$env_file"
log "PostgreSQL on 127.0.0.1:$pg_port, MariaDB on 127.0.0.1:$my_port, state in $state; settings in $link/servers.env"
