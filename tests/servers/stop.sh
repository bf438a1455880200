#!/bin/bash
# Stops the servers that start.sh started in STATE_DIR and removes STATE_DIR. Idempotent; refuses
# to remove a directory that start.sh did not create.
set -uo pipefail

[[ $# -eq 1 && -n "$1" ]] || { echo "usage: $0 STATE_DIR" >&2; exit 2; }
[[ -e $1 ]] || exit 0
state=$(cd "$1" && pwd)
if [[ ! -f $state/.tessaro-test-servers ]]; then
  echo "stop.sh: $state was not made by start.sh; leaving it alone" >&2
  exit 1
fi
pg_bin=/usr/lib/postgresql/15/bin

if [[ -f $state/pg/data/postmaster.pid ]]; then
  runuser -u postgres -- "$pg_bin/pg_ctl" -D "$state/pg/data" -m immediate -w -t 20 stop >/dev/null 2>&1
  pid=$(head -n1 "$state/pg/data/postmaster.pid" 2>/dev/null || true)
  [[ $pid =~ ^[0-9]+$ ]] && kill -KILL "$pid" 2>/dev/null
fi

stop_pid() {  # $1: pid file of a server this script family started
  local pid
  pid=$(cat "$1" 2>/dev/null || true)
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}
stop_pid "$state/my/run/mysqld.pid"
stop_pid "$state/my/server.pid"

rm -rf -- "$state"
exit 0
