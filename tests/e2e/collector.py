"""A collector simulator with a known answer for every state it commits.

Every minute m it commits one sampling instant and one row per account, whose CPU is
base(account) + 10 * (m % 5) with one fault; after each complete hour it moves that hour into
the hourly table in one transaction (the accounts' raw rows go, one hourly row per account with
the hour's sums takes their place; the sampling instants stay, as every average divides by them). So after k minutes every account has k faults and an
average CPU of (k * base + 10 * sum(m % 5 for m < k)) / k, whichever hours were moved: a report that
read one committed state shows the same k for every account and exactly that average.
"""
import concurrent.futures
import multiprocessing
import os
import shutil
import sqlite3
import tempfile
import time
from decimal import ROUND_HALF_UP, Decimal
from fractions import Fraction

from harness import Fixture, Sandbox

START = 1709251200  # 2024-03-01 00:00:00 UTC: the first minute
FIRST_ID = 3001


def cpu(account, minute):
    return 100 * (account % 7 + 1) + 10 * (minute % 5)


def window(minutes):
    """--from and --to (UTC) that hold every minute the simulator may write."""
    def utc(t):
        return time.strftime("%Y-%m-%d %H:%M", time.gmtime(t))
    return ["--from", utc(START - 60), "--to", utc(START + 60 * minutes + 60)]


class Collector(multiprocessing.Process):
    """The collector as a process of its own, as the real one is: a thread would wait for the
    interpreter's lock behind the reports' threads at every row. It exits 0 when every minute was
    committed."""

    def __init__(self, path, accounts, minutes, pace=0.0):
        super().__init__(daemon=True)
        self.path, self.accounts, self.minutes, self.pace = path, accounts, minutes, pace

    def run(self):
        con = sqlite3.connect(self.path, isolation_level=None, timeout=60)
        for m in range(self.minutes):
            self.write_minute(con, m)
            if m % 60 == 59:
                self.move_hour(con, m // 60)
            if self.pace:
                time.sleep(self.pace)
        con.close()

    def write_minute(self, con, m):
        created = START + 60 * m
        rows = [(0, created, 0, 0)] + [(a, created, cpu(a, m), 1) for a in self.ids()]
        con.execute("BEGIN IMMEDIATE")
        con.executemany("INSERT INTO qex_stats2_history (id, created, server_id, cpu, cpu_limit, cpu_fault) "
                        "VALUES (?, ?, 'localhost', ?, 10000, ?)", rows)
        con.execute("COMMIT")

    def move_hour(self, con, hour):
        first, last = START + 3600 * hour, START + 3600 * hour + 3599
        con.execute("BEGIN IMMEDIATE")
        con.execute("INSERT INTO qex_stats2_history_x60 (id, created, server_id, time, cpu, cpu_limit, cpu_fault) "
                    "SELECT id, ?, 'localhost', COUNT(*), SUM(cpu) / COUNT(*), 10000, SUM(cpu_fault) "
                    "FROM qex_stats2_history WHERE id <> 0 AND created BETWEEN ? AND ? GROUP BY id", (last, first, last))
        con.execute("DELETE FROM qex_stats2_history WHERE id <> 0 AND created BETWEEN ? AND ?", (first, last))
        con.execute("COMMIT")

    def ids(self):
        return range(FIRST_ID, FIRST_ID + self.accounts)


def expected_cpu(account, k):
    """The document's average CPU of an account after k minutes (the record's 3-place rounding)."""
    exact = Fraction(sum(cpu(account, m) for m in range(k)), k * 100)
    return (Decimal(exact.numerator) / Decimal(exact.denominator)).quantize(Decimal("0.001"), ROUND_HALF_UP)


def committed_state(doc, accounts):
    """The k of the one state the summary shows, or an AssertionError saying what is wrong."""
    users = {u["id"]: u for u in doc["users"]}
    if not users:
        return 0
    faults = {u["faults"]["cpu"]["qex"] for u in users.values()}
    if len(faults) != 1 or set(users) != set(range(FIRST_ID, FIRST_ID + accounts)):
        raise AssertionError(f"not one state: faults {sorted(faults)}, {len(users)} accounts")
    k = faults.pop()
    for a, u in users.items():
        got = Decimal(repr(u["usage"]["cpu"]["qex"]))
        if abs(got - expected_cpu(a, k)) > Decimal("0.001"):
            raise AssertionError(f"account {a} after {k} minutes: cpu {got}, expected {expected_cpu(a, k)}")
    return k


def run_alongside(owner, mode, accounts, minutes, readers, pace, on_result):
    """Reports run back to back by `readers` threads, each in a sandbox of its own that sees the
    same file (in journal mode `mode`), while the collector writes; owner registers the cleanups
    (a test case). Returns on_result(run result) of every report and the collector's exit code."""
    shared = tempfile.mkdtemp(prefix="tessaro-collector-")
    owner.addCleanup(shutil.rmtree, shared, True)
    host = os.path.join(shared, "stats.db")
    Fixture().sqlite_file(host)
    con = sqlite3.connect(host, isolation_level=None)
    con.execute(f"PRAGMA journal_mode = {mode}")
    con.close()
    boxes = [Sandbox(owner) for _ in range(readers)]
    for box in boxes:
        box.config("sqlite_db_path=/run/qex/stats.db\n")
        box.mkdir("/run/qex")
    see_it = f"mount --bind {shared} /run/qex"
    writer = Collector(host, accounts, minutes, pace)
    args = ["-j", "--show", "cpu", *window(minutes)]

    def reports(box):
        out = []
        while writer.is_alive():
            out.append(on_result(box.run(*args, pre=see_it, timeout=300)))
        return out

    writer.start()
    with concurrent.futures.ThreadPoolExecutor(readers) as pool:
        seen = [x for part in pool.map(reports, boxes) for x in part]
    writer.join()
    final = on_result(boxes[0].run(*args, pre=see_it))
    return seen, final, writer.exitcode
