"""A run that cannot get the memory it needs says so, in every format and at every thread count,
instead of vanishing or writing half a report: the same summary under smaller and smaller
address-space limits (ulimit -v) ends in the whole report or in the out-of-memory error (on
standard error in every format, and as the error document in JSON)."""
import os
import sqlite3

import harness
from harness import Case

ACCOUNTS = 20000
START = 1704067200  # 2024-01-01 00:00 UTC
WINDOW = ["--from", "2024-01-01 00:00", "--to", "2024-01-01 00:10"]
LINE = "tessaro-statistics: Out of memory: an allocation failed within the address space of {} MiB this process " \
       "may use (ulimit -v)\n"
# Between the limit at which the program cannot be mapped and the one at which it can get memory,
# a narrow band is left where the C++ runtime cannot allocate its static objects (the command-line
# library's validators) before main: it stops as every C++ program there does. Where the band lies
# moves with the size of the program.
STARTUP_ABORT = "terminate called without an active exception\n"
# Address-space limits, MiB: plenty, then less and less (the program starts in less than 8).
LIMITS = (512, 256, 192, 160, 128, 96, 64, 48, 32, 16, 8)


def fill(path):
    """Every account at five instants two minutes apart."""
    con = sqlite3.connect(path)
    with open(harness.SCHEMA) as f:
        con.executescript(f.read())
    columns = ", ".join(("id", "created", "server_id", *harness.QEX_COLUMNS))
    marks = ", ".join("?" * (3 + len(harness.QEX_COLUMNS)))
    rows = []
    for k in range(5):
        at = START + 120 * k
        rows.append((0, at, "localhost", *[0] * len(harness.QEX_COLUMNS)))
        for uid in range(100001, 100001 + ACCOUNTS):
            rows.append((uid, at, "localhost", uid % 97 + k, 100, 0, *[uid % 13] * (len(harness.QEX_COLUMNS) - 3)))
    con.executemany(f"INSERT INTO qex_stats2_history ({columns}) VALUES ({marks})", rows)
    con.commit()
    con.close()


class OutOfMemory(Case):
    def setUp(self):
        super().setUp()
        path = self.box.host_path("/var/qex/qexstats2.db")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        fill(path)

    def outcomes(self, fmt, threads):
        """(limit in MiB, outcome) for each of LIMITS, each outcome "report" or "out of memory"
        (until the limit is too small for the program to start)."""
        self.box.config(f"report_threads={threads}\n")
        seen = []
        for mib in LIMITS:
            r = self.box.run("--format", fmt, *WINDOW, "--show", "cpu", pre=f"ulimit -v {mib * 1024}")
            if r.code == 127 and "error while loading shared libraries" in r.stderr:
                break  # too little to map the program itself
            if r.code == -6 and r.stdout == "" and r.stderr == STARTUP_ABORT:
                break  # mapped, but too little for the C++ runtime's own objects before main
            if r.stderr == LINE.format(mib):
                if fmt == "json":
                    self.assertEqual(r.code, 0)
                    doc = harness.strip_order(r.doc)
                    self.assertEqual(doc["result"], "Out of memory")
                    self.assertNotIn("users", doc)
                else:
                    self.assertEqual((r.code, r.stdout), (1, ""))
                seen.append((mib, "out of memory"))
                continue
            self.assertEqual((r.code, r.stderr), (0, ""), f"{fmt}, {threads} threads, {mib} MiB")
            if fmt == "json":
                self.assertEqual(len(harness.strip_order(r.doc)["users"]), ACCOUNTS)
            else:
                self.assertIn("100001", r.stdout)
            seen.append((mib, "report"))
        return seen

    def test_every_limit_ends_in_the_report_or_the_error(self):
        for fmt in ("json", "table"):
            for threads in (1, 4):
                with self.subTest(format=fmt, threads=threads):
                    seen = self.outcomes(fmt, threads)
                    kinds = [kind for _, kind in seen]
                    self.assertEqual(kinds[0], "report", seen)  # 512 MiB is plenty
                    self.assertIn("out of memory", kinds, seen)
