"""Reports while the collector writes and moves hours: every document shows one committed state,
with the known answer of that state, in WAL and in rollback-journal mode. (tools/bench --faults
runs the long form: more accounts, hours and reports at once.)"""
import concurrent.futures
import os
import shutil
import sqlite3
import tempfile

from collector import Collector, committed_state, window
from harness import Case, Fixture, Sandbox

ACCOUNTS = 30
MINUTES = 150  # two hour moves
READERS = 6


def run_alongside(case, mode, accounts, minutes, readers, pace=0.03):
    """Reports run back to back by `readers` threads, each in a sandbox of its own that sees the
    same file, while the collector writes; the states they showed."""
    shared = tempfile.mkdtemp(prefix="tessaro-collector-")
    case.addCleanup(shutil.rmtree, shared, True)
    host = os.path.join(shared, "stats.db")
    Fixture().sqlite_file(host)
    con = sqlite3.connect(host, isolation_level=None)
    con.execute(f"PRAGMA journal_mode = {mode}")
    con.close()
    boxes = [Sandbox(case) for _ in range(readers)]
    for box in boxes:
        box.config("sqlite_db_path=/run/qex/stats.db\n")
        box.mkdir("/run/qex")
    see_it = f"mount --bind {shared} /run/qex"
    collector = Collector(host, accounts, minutes, pace)
    args = ["-j", "--show", "cpu", *window(minutes)]

    def reports(box):
        states = []
        while collector.is_alive():
            r = box.run(*args, pre=see_it)
            case.assertEqual(r.doc["result"], "success", r.stdout)
            states.append(committed_state(r.doc, accounts))
        return states

    collector.start()
    with concurrent.futures.ThreadPoolExecutor(readers) as pool:
        seen = [k for states in pool.map(reports, boxes) for k in states]
    collector.join()
    case.assertEqual(collector.exitcode, 0)
    case.assertEqual(committed_state(boxes[0].run(*args, pre=see_it).doc, accounts), minutes)
    return seen


class LiveCollector(Case):
    def test_every_report_shows_one_committed_state(self):
        for mode in ("wal", "delete"):
            with self.subTest(mode=mode):
                seen = run_alongside(self, mode, ACCOUNTS, MINUTES, READERS)
                self.assertGreater(len(seen), 10 * READERS)
                # Reports saw the collector at work, not only before and after it.
                self.assertTrue(any(0 < k < MINUTES for k in seen), seen)
