"""The SQLite statistics database is only read: its files stay as they were, in their journal mode,
and a collector in the middle of writing does not make a report fail."""
import hashlib
import os
import sqlite3
import subprocess
import threading

from harness import Case, qex_row
from scenarios import F, HOUR, one_hour


def files_in(directory):
    """Each file of the directory with the SHA-256 of its bytes."""
    digests = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            digests[name] = hashlib.sha256(f.read()).hexdigest()
    return digests


def journal_mode(path, change=None):
    """The journal mode as the sqlite3 shell reports it (after setting it, with `change`)."""
    statement = f"PRAGMA journal_mode = {change};" if change else "PRAGMA journal_mode;"
    return subprocess.run(["sqlite3", path, statement], capture_output=True, text=True, check=True).stdout.strip()


def alice_cpu(doc):
    return [u["usage"]["cpu"]["qex"] for u in doc["users"] if u["id"] == 2001]


class DatabaseFile(Case):
    def test_a_report_leaves_the_database_files_as_they_were(self):
        for mode in ("delete", "wal"):
            with self.subTest(mode=mode):
                host = self.box.host_path("/var/qex/qexstats2.db")
                if os.path.exists(host):
                    os.remove(host)
                self.box.database(one_hour())
                self.assertEqual(journal_mode(host, mode), mode)
                before = files_in(os.path.dirname(host))
                self.assertEqual(list(before), ["qexstats2.db"])
                doc = self.box.run("-j", "--show", "cpu", *HOUR).doc
                self.assertEqual(doc["result"], "success")
                self.assertEqual(alice_cpu(doc), [2.0])
                self.assertEqual(files_in(os.path.dirname(host)), before)
                self.assertEqual(journal_mode(host), mode)

    def test_a_report_while_the_collector_writes(self):
        # The database lies under /run, which the run sees through a bind mount: its locks are the
        # ones this process takes on the same file.
        self.box.config("sqlite_db_path=/run/qex/stats.db\n")
        self.box.mkdir("/run/qex")
        host = self.box.host_path("/run/qex/stats.db")
        late_row = qex_row(2001, F + 90, cpu=500, cpu_limit=200)
        # (journal mode, lock the writer holds, whether it commits while the report waits)
        cases = [("wal", "IMMEDIATE", False), ("delete", "IMMEDIATE", False), ("delete", "EXCLUSIVE", True)]
        for mode, lock, commits in cases:
            with self.subTest(mode=mode, lock=lock):
                for name in os.listdir(os.path.dirname(host)):
                    os.remove(os.path.join(os.path.dirname(host), name))
                one_hour().sqlite_file(host)
                journal_mode(host, mode)
                writer = sqlite3.connect(host, isolation_level=None, check_same_thread=False)
                self.addCleanup(writer.close)
                writer.execute(f"BEGIN {lock}")
                writer.execute("INSERT INTO qex_stats2_history (id, created, server_id, cpu, cpu_limit) "
                               "VALUES (?, ?, 'localhost', ?, ?)",
                               (late_row["id"], late_row["created"], late_row["cpu"], late_row["cpu_limit"]))
                timer = threading.Timer(1.5 if commits else 0, lambda: writer.execute("COMMIT"))
                if commits:
                    timer.start()
                r = self.box.run("-j", "--show", "cpu", *HOUR)
                if not commits:
                    timer.start()
                timer.join()
                writer.close()
                doc = r.doc
                self.assertEqual(doc["result"], "success")
                # A report that waited for the commit sees the new row: (100 + 500 + 300) / 2 samples.
                self.assertEqual(alice_cpu(doc), [4.5] if commits else [2.0])
                if commits:
                    self.assertGreater(r.elapsed, 1.4)
                self.assertEqual(journal_mode(host), mode)
