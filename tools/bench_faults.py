"""tools/bench --faults: the long forms of the fault probes that tests/e2e runs short.

- The collector simulator (tests/e2e/collector.py) writing a minute at a time and moving hours
  into the hourly table while many reports run at once, in WAL and rollback-journal mode: every
  document must show one committed state with that state's known answer, and none may fail.
- A report behind a commit that waits for a long reader (rollback-journal mode): it waits and
  succeeds, and with a bound shorter than the reader it fails once, naming the bound.

Prints one row per probe: reports, failures, documents that were not one state, and the reports'
median and longest time.
"""
import os
import sqlite3
import statistics
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))


class _Cleanups:
    """What harness.Sandbox asks of a test case: somewhere to register its cleanups."""

    def __init__(self):
        self.calls = []

    def addCleanup(self, f, *args):  # noqa: N802 (unittest's name)
        self.calls.append((f, args))

    def run(self):
        for f, args in reversed(self.calls):
            f(*args)


def collector_probe(mode, accounts, minutes, readers, pace):
    import collector
    cleanups = _Cleanups()

    def outcome(r):
        doc = r.doc
        if doc["result"] != "success":
            return ("failed", r.elapsed, doc["result"])
        try:
            return ("ok", r.elapsed, collector.committed_state(doc, accounts))
        except AssertionError as e:
            return ("torn", r.elapsed, str(e))

    try:
        runs, _, exitcode = collector.run_alongside(cleanups, mode, accounts, minutes, readers, pace, outcome)
    finally:
        cleanups.run()
    if exitcode != 0:
        raise SystemExit(f"the collector failed (exit {exitcode})")
    return runs


def waiting_commit_probe(reader_seconds, bound):
    """One report started behind a commit that waits for a reader of reader_seconds."""
    from harness import Fixture, Sandbox
    from scenarios import HOUR
    cleanups = _Cleanups()
    try:
        box = Sandbox(cleanups)
        host = os.path.join(box.mkdir("/run/qex"), "stats.db")
        Fixture().sqlite_file(host)
        box.config("sqlite_db_path=/run/qex/stats.db\n" + (f"report_statement_timeout={bound}\n" if bound else ""))
        reader = sqlite3.connect(host, isolation_level=None, check_same_thread=False)
        reader.execute("BEGIN")
        reader.execute("SELECT COUNT(*) FROM qex_stats2_history").fetchall()
        writer = sqlite3.connect(host, isolation_level=None, timeout=120, check_same_thread=False)
        commit = threading.Thread(target=lambda: writer.executescript(
            "BEGIN IMMEDIATE; INSERT INTO qex_stats2_history (id, created, server_id) VALUES (1, 1, 'x'); COMMIT;"))
        commit.start()
        time.sleep(0.3)
        threading.Timer(reader_seconds - 0.3, reader.execute, ("COMMIT",)).start()
        r = box.run("--show", "cpu", *HOUR, timeout=300)
        commit.join()
        return r
    finally:
        cleanups.run()


def run(binary, accounts=200, minutes=600, readers=50, pace=0.02, reader_seconds=20):
    import harness
    harness.BIN = binary
    # The probes check their documents themselves; the schema check of every document would make
    # this process, not the reports, the bottleneck.
    harness.document_schema.check_output = lambda *_: None
    harness.other_formats.check_output = lambda *_: None
    print(f"collector simulator: {accounts} accounts, {minutes} minutes ({minutes // 60} hour moves), "
          f"{readers} reports at once")
    print(f"{'probe':<28} {'reports':>8} {'failed':>7} {'torn':>5} {'median':>8} {'longest':>8}")
    for mode in ("wal", "delete"):
        runs = collector_probe(mode, accounts, minutes, readers, pace)
        times = [t for _, t, _ in runs] or [0]
        failed = [x for x in runs if x[0] == "failed"]
        torn = [x for x in runs if x[0] == "torn"]
        print(f"{'collector, ' + mode:<28} {len(runs):>8} {len(failed):>7} {len(torn):>5} "
              f"{statistics.median(times):>7.2f}s {max(times):>7.2f}s")
        for kind, _, what in (failed + torn)[:5]:
            print(f"    {kind}: {what}")
    for bound in (None, reader_seconds // 2):
        r = waiting_commit_probe(reader_seconds, bound)
        name = f"behind a {reader_seconds} s reader" + (f", bound {bound} s" if bound else "")
        outcome = "success" if r.code == 0 else r.stderr.strip()
        print(f"{name:<28} {r.elapsed:>7.2f}s  {outcome}")
