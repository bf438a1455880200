#!/bin/bash
# Stops the servers that start.sh started and removes their directory. STATE is the link start.sh
# made (removed too) or the directory itself. Idempotent; refuses to remove a directory that
# start.sh did not make. With --locked the caller already holds the directory's lock (the
# watchdog, or start.sh clearing an earlier run's leftovers).
set -uo pipefail

locked=0
[[ ${1-} == --locked ]] && { locked=1; shift; }
[[ $# -eq 1 && -n "$1" ]] || { echo "usage: $0 [--locked] STATE" >&2; exit 2; }
marker=.tessaro-test-servers
arg=$1
[[ $arg == /* ]] || arg=$PWD/$arg
cd / || exit 1
link=
state=$arg
if [[ -L $arg ]]; then link=$arg; state=$(readlink -- "$arg"); fi

# A process of these servers: its command line names a path inside them. Checked before every
# signal, so a stale pid file (after a reboot) never hits another process.
ours() {
  local pid=$1 args
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  mapfile -d '' args 2>/dev/null <"/proc/$pid/cmdline" || return 1
  [[ "${args[*]}" == *"$state/"* ]]
}

stop_pid() {  # PID SIGNAL: signals it and waits for it to go, killing it after 10 s
  local pid=$1
  ours "$pid" || return 0
  kill "-$2" "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    ours "$pid" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
}

stop_servers() {
  # PostgreSQL's immediate shutdown (what pg_ctl -m immediate sends) still frees its shared memory.
  stop_pid "$(head -n1 "$state/pg/data/postmaster.pid" 2>/dev/null)" QUIT &
  local pg=$!
  stop_pid "$(head -n1 "$state/pg/standby/postmaster.pid" 2>/dev/null)" QUIT &
  local standby=$!
  stop_pid "$(cat "$state/pg/bouncer/pgbouncer.pid" 2>/dev/null)" TERM
  stop_pid "$(cat "$state/my/run/mysqld.pid" 2>/dev/null)" TERM
  stop_pid "$(cat "$state/my/server.pid" 2>/dev/null)" TERM
  wait "$pg" "$standby"
  # Whatever is left and names the servers' files (a server or bootstrap caught half-started).
  local pids
  mapfile -t pids < <(grep -lsF -f <(printf '%s\n' "$state/pg/" "$state/my/") /proc/[0-9]*/cmdline | cut -d/ -f3)
  ((${#pids[@]} == 0)) || kill -KILL "${pids[@]}" 2>/dev/null
}

stop_state() {
  [[ -d $state && ! -L $state ]] || return 0
  if [[ ! -f $state/$marker ]]; then
    echo "stop.sh: $state was not made by start.sh; leaving it alone" >&2
    return 1
  fi
  if ((!locked)); then
    local watchdog
    watchdog=$(cat "$state/watchdog.pid" 2>/dev/null)
    ours "$watchdog" && kill -TERM -- "-$watchdog" 2>/dev/null
    # A watchdog that is already stopping the servers holds the lock until it is done.
    { exec 8>>"$state/lock"; } 2>/dev/null || return 0
    flock -w 60 8 || { echo "stop.sh: $state stays locked" >&2; return 1; }
    [[ -f $state/$marker ]] || return 0
  fi
  stop_servers
  rm -rf -- "$state"
}

stop_state || exit 1
[[ -z $link ]] || rm -f -- "$link"
exit 0
