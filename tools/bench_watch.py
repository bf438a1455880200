"""The live view's rows of tools/bench (--only watch).

- refresh: the CPU time of a refresh (tessaro-bench-live: the view's own reads, the records and the
  table at 198 columns), for windows of 1m, 10m, 1h and 1d moved a minute at a time over data
  already in the file, each beside the same windows read as a fresh run would read them: the
  2000-account database and the 20 000-account one (reused from the shared bench-data directory
  when it is there), and on a server backend its first host;
- idle: the program's share of one core while no new minute lands (pidstat over 60 s), on a
  terminal (tmux), the collector quiet;
- new minute: the seconds from a collector's commit to the new minute on the terminal (tmux,
  the default --interval), and the program's CPU time per new minute, measured on the process.
Runs inside tools/bench's private mount namespace (the configuration at its fixed path)."""
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from live_collector import LiveCollector  # noqa: E402
from tmux import Tmux  # noqa: E402

WINDOWS = ("1m", "10m", "1h", "1d")
STEPS = 20
WIDTH = 198
# Targets: CPU per refresh by accounts, the idle share of a core, seconds to a new minute.
REFRESH_TARGETS = {2000: 20.0, 20000: 100.0}
IDLE_TARGET = 0.5
LATENCY_TARGET = 3.0
SHARED_DATA = "/work/bench-data"


class Cleanup:
    """What tests.e2e's helpers expect of a test case: a place for their cleanups."""

    def __init__(self):
        self.calls = []

    def addCleanup(self, fn, *args):
        self.calls.append((fn, args))

    def run(self):
        for fn, args in reversed(self.calls):
            fn(*args)


def newest_instant(db):
    out = subprocess.run(["sqlite3", "-readonly", db,
                          "SELECT MAX(created) FROM qex_stats2_history WHERE id = 0 AND server_id = 'localhost';"],
                         capture_output=True, text=True, check=True).stdout.strip()
    return int(out)


def live(paths, end, mode, period, steps=STEPS):
    out = subprocess.run([paths["tessaro-bench-live"], str(end), str(steps), str(WIDTH), mode, "--period", period],
                         capture_output=True, text=True, env={"PATH": "/usr/bin:/bin", "TZ": "UTC"})
    if out.returncode != 0:
        raise SystemExit(f"tessaro-bench-live failed: {out.stderr}")
    return json.loads(out.stdout)["refreshes"]


def refresh_rows(paths, label, accounts, end, write_config):
    """Each window followed a minute at a time, and read whole each time, on the database of
    write_config (already written), ending at `end` minus three hours (raw rows, hourly rows before)."""
    rows = []
    start = end - 3 * 3600 - 30 * 60
    for period in WINDOWS:
        write_config()
        follow = live(paths, start, "follow", period)
        fresh = live(paths, start, "fresh", period, steps=5)
        cpu = [r["cpu_ms"] for r in follow[1:]]
        fresh_cpu = [r["cpu_ms"] for r in fresh[1:]]
        rows.append({"workload": f"refresh {period}", "db": label, "accounts": accounts,
                     "first_ms": follow[0]["cpu_ms"], "median_ms": statistics.median(cpu), "max_ms": max(cpu),
                     "wall_ms": statistics.median(r["wall_ms"] for r in follow[1:]),
                     "fresh_ms": statistics.median(fresh_cpu), "records": follow[-1]["records"],
                     "whole_reads": sum(r["read"] == "whole" for r in follow[1:]), "refreshes": len(cpu)})
    return rows


def process_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(") ", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def program_pid(pane_pid, binary):
    # The pane runs unshare, which becomes the program: the same process.
    if os.path.realpath(f"/proc/{pane_pid}/exe") == os.path.realpath(binary):
        return pane_pid
    raise SystemExit("the program is not the pane's process")


def terminal_rows(paths, work, write_config, accounts):
    """Idle share and new-minute latency on a terminal, with a collector writing minutes."""
    cleanup = Cleanup()
    rows = []
    try:
        db = os.path.join(work, f"live{accounts}.db")
        if os.path.exists(db):
            os.remove(db)
        collector = LiveCollector(db, accounts, int(time.time()) - 30 * 60)
        collector.minutes(10)
        write_config(db)
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "TZ": "UTC"}
        t = Tmux(cleanup, [paths["tessaro-statistics"], "--watch"], env, size=(200, 50))
        t.wait_for(lambda s: "sorted by" in s, timeout=60)
        pid = program_pid(t.pid(), paths["tessaro-statistics"])
        window = re.compile(r"Window .* to (\S+ \S+)")
        if accounts == 2000:
            time.sleep(3)
            idle = subprocess.run(["pidstat", "-h", "-u", "-p", str(pid), "60", "1"], capture_output=True, text=True,
                                  env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})
            # "# Time UID PID %usr %system %guest %wait %CPU CPU Command", then the process's line
            share = [float(line.split()[7]) for line in idle.stdout.splitlines()
                     if len(line.split()) > 7 and line.split()[2] == str(pid)]
            if not share:
                raise SystemExit(f"pidstat said: {idle.stdout} {idle.stderr}")
            rows.append({"workload": "idle 60 s", "db": f"collector, {accounts} accounts", "share": share[-1]})
        latencies, cpus = [], []
        for _ in range(6):
            before = window.search(t.text()).group(1)
            cpu = process_cpu(pid)
            collector.minute()
            committed = time.monotonic()
            t.wait_for(lambda s: window.search(s) and window.search(s).group(1) != before, timeout=30, what="the minute")
            latencies.append(time.monotonic() - committed)
            time.sleep(2.5)  # the refresh done, the header drawn again
            cpus.append(process_cpu(pid) - cpu)
        rows.append({"workload": "new minute on screen", "db": f"collector, {accounts} accounts",
                     "median_s": statistics.median(latencies), "max_s": max(latencies),
                     "cpu_ms": statistics.median(cpus) * 1000})
    finally:
        cleanup.run()
    return rows


def section(paths, dbs, write_config, selected):
    """The rows on SQLite. dbs: label -> (path, accounts)."""
    rows = []
    work = tempfile.mkdtemp(prefix="tessaro-bench-watch-")
    try:
        for label, (path, accounts) in dbs.items():
            if selected(f"watch refresh {accounts}"):
                print(f"==> live view refreshes, {accounts} accounts", file=sys.stderr, flush=True)
                rows += refresh_rows(paths, label, accounts, newest_instant(path), lambda: write_config(path))
        for accounts in (2000, 20000):
            if selected(f"watch terminal {accounts}"):
                print(f"==> live view on a terminal, {accounts} accounts", file=sys.stderr, flush=True)
                rows += terminal_rows(paths, work, write_config, accounts)
    finally:
        shutil.rmtree(work, True)
    return rows


def shared_databases(build_cache):
    """The 2000- and 20 000-account databases: the shared ones when present, else the bench's own."""
    out = {}
    for name, accounts in (("main.db", 2000), ("accounts20000x30.db", 20000)):
        for folder in (SHARED_DATA, build_cache):
            path = os.path.join(folder, name)
            if os.path.exists(path):
                out[f"{accounts} accounts"] = (path, accounts)
                break
    return out


def table(rows):
    lines = []
    refresh = [r for r in rows if r["workload"].startswith("refresh")]
    if refresh:
        lines.append("| window | database | first read CPU ms | refresh CPU ms (median) | max | refresh wall ms | "
                     "fresh read CPU ms | whole reads | records |")
        lines.append("|---|---|---|---|---|---|---|---|---|")
        for r in refresh:
            lines.append(f"| {r['workload'][8:]} | {r['db']} | {r['first_ms']:.1f} | {r['median_ms']:.1f} | "
                         f"{r['max_ms']:.1f} | {r['wall_ms']:.1f} | {r['fresh_ms']:.1f} | "
                         f"{r['whole_reads']} of {r['refreshes']} | {r['records']} |")
    for r in rows:
        if r["workload"] == "idle 60 s":
            lines.append(f"idle ({r['db']}): {r['share']:.2f} % of one core over 60 s (pidstat)")
        elif r["workload"] == "new minute on screen":
            lines.append(f"new minute on screen ({r['db']}): median {r['median_s']:.2f} s, max {r['max_s']:.2f} s "
                         f"after the commit; {r['cpu_ms']:.0f} ms of CPU per new minute (the process)")
    return "\n".join(lines)


def targets(rows):
    notes = []
    for r in rows:
        if r["workload"] == "refresh 10m" and r.get("accounts") in REFRESH_TARGETS:
            target = REFRESH_TARGETS[r["accounts"]]
            notes.append(f"{'ok  ' if r['max_ms'] <= target else 'MISS'} refresh 10m, {r['db']}: "
                         f"{r['max_ms']:.1f} ms CPU at most (target <= {target})")
        if r["workload"].startswith("refresh") and r["workload"] != "refresh 1m":
            one = next((x for x in rows if x["workload"] == "refresh 1m" and x["db"] == r["db"]), None)
            if one and r["workload"] == "refresh 1h":
                notes.append(f"note {r['db']}: a 1h refresh costs {r['median_ms'] / one['median_ms']:.2f}x a 1m one")
        if r["workload"] == "idle 60 s":
            notes.append(f"{'ok  ' if r['share'] <= IDLE_TARGET else 'MISS'} idle: {r['share']:.2f} % of one core "
                         f"(target <= {IDLE_TARGET})")
        if r["workload"] == "new minute on screen":
            notes.append(f"{'ok  ' if r['max_s'] <= LATENCY_TARGET else 'MISS'} new minute, {r['db']}: "
                         f"{r['max_s']:.2f} s at most (target <= {LATENCY_TARGET})")
    return "\n".join(notes)
