"""The file faults a collector leaves behind: a -wal with commits not yet in the file (with and
without its -shm), a hot journal of a writer that died mid-commit, and all of them on a read-only
mount. A report never changes the files and reads exactly the committed state, or says why it
cannot."""
import os
import shutil
import sqlite3
import subprocess

from harness import Case
from scenarios import F, HOUR, one_hour
from test_sqlite_file import files_in as digests

DB = "/run/qex/stats.db"
READ_ONLY = "mount --bind /run/qex /run/qex && mount -o remount,bind,ro /run/qex"
HOT_JOURNAL_CAUSE = "left a hot journal, which SQLite must roll back before anyone may read the file"
PENDING_WAL_CAUSE = "its -wal holds commits that are not yet in the database file"


def in_dying_writer(path, work):
    """Runs work(connection) in a child process that then dies without closing the file."""
    pid = os.fork()
    if pid == 0:
        try:
            work(sqlite3.connect(path, isolation_level=None))
        finally:
            os._exit(0)
    os.waitpid(pid, 0)


def commit_into_wal(con):
    # The late row stays in the -wal: the writer never checkpoints and never closes.
    con.execute("PRAGMA wal_autocheckpoint = 0")
    con.execute("INSERT INTO qex_stats2_history (id, created, server_id, cpu, cpu_limit) "
                "VALUES (2001, ?, 'localhost', 500, 200)", (F + 90,))


def die_mid_commit(con):
    # A small cache spills the transaction's pages into the file before its commit.
    con.execute("PRAGMA cache_size = 1")
    con.execute("BEGIN")
    con.execute("INSERT INTO qex_stats2_history (id, created, server_id, cpu) "
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                "SELECT 3000 + i, ?, 'localhost', i FROM n", (F + 90,))


def make(path, state):
    one_hour().sqlite_file(path)
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode = " + ("delete" if state in ("hot journal", "rollback") else "wal"))
    con.close()
    if state.startswith("wal pending"):
        in_dying_writer(path, commit_into_wal)
        if state == "wal pending without -shm":
            os.remove(path + "-shm")
    elif state == "hot journal":
        in_dying_writer(path, die_mid_commit)


def alice_cpu(doc):
    return [u["usage"]["cpu"]["qex"] for u in doc["users"] if u["id"] == 2001]


class FileFaults(Case):
    def setUp(self):
        super().setUp()
        self.box.config(f"sqlite_db_path={DB}\n")
        self.dir = self.box.mkdir("/run/qex")
        self.host = os.path.join(self.dir, "stats.db")

    def fresh(self, state):
        for name in os.listdir(self.dir):
            os.remove(os.path.join(self.dir, name))
        make(self.host, state)
        return digests(self.dir)

    def readonly_shell_leaves(self):
        """What `sqlite3 -readonly` leaves of the same files, read in a copy."""
        copy = os.path.join(self.box.dir, "copy")
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(self.dir, copy)
        subprocess.run(["sqlite3", "-readonly", os.path.join(copy, "stats.db"), "SELECT COUNT(*) FROM qex_stats2_history"],
                       capture_output=True, check=False)
        return digests(copy)

    def test_the_files_stay_as_they_were_and_the_report_reads_every_commit(self):
        # (state, read-only mount, CPU of 2001 or the cause of the failure)
        cases = [
            ("wal pending", False, 4.5),
            ("wal pending without -shm", False, 4.5),
            ("wal clean", False, 2.0),
            ("rollback", False, 2.0),
            ("hot journal", False, HOT_JOURNAL_CAUSE),
            ("wal pending", True, 4.5),
            ("wal pending without -shm", True, PENDING_WAL_CAUSE),
            ("wal clean", True, 2.0),
            ("rollback", True, 2.0),
            ("hot journal", True, HOT_JOURNAL_CAUSE),
        ]
        for state, read_only, expected in cases:
            with self.subTest(state=state, read_only=read_only):
                before = self.fresh(state)
                shell = self.readonly_shell_leaves()
                pre = READ_ONLY if read_only else ""
                doc = self.box.run("-j", "--show", "cpu", *HOUR, pre=pre).doc
                after_json = digests(self.dir)
                table = self.box.run("--show", "cpu", *HOUR, pre=pre)
                after = digests(self.dir)
                if isinstance(expected, str):
                    message = "Failed to connect to database" if expected == PENDING_WAL_CAUSE \
                        else "Failed to query QEX history"
                    self.assertEqual(doc["result"], message)
                    self.assertEqual((table.code, table.stdout), (1, ""))
                    self.assertTrue(table.stderr.startswith(f"tessaro-statistics: {message}: "), table.stderr)
                    self.assertIn(expected, table.stderr)
                    self.assertEqual(table.stderr.count("\n"), 1)
                else:
                    self.assertEqual(doc["result"], "success")
                    self.assertEqual(alice_cpu(doc), [expected])
                    self.assertEqual(table.code, 0, table.stderr)
                # The file and its -wal and -journal are never written, created or removed.
                for name in ("stats.db", "stats.db-wal", "stats.db-journal"):
                    self.assertEqual(after_json.get(name), before.get(name), name)
                    self.assertEqual(after.get(name), before.get(name), name)
                # The -shm is SQLite's index of the -wal, rebuilt by every first reader: the report
                # leaves it as the sqlite3 shell's read-only mode does (untouched on a read-only
                # mount); a -wal and -shm that reading a clean file made go again when it closes.
                expected_shm = shell.get("stats.db-shm")
                if read_only or state == "wal clean":
                    expected_shm = before.get("stats.db-shm")
                self.assertEqual(after.get("stats.db-shm"), expected_shm)


class Waits(Case):
    """In rollback-journal mode a commit waits for every reader and no reader may start meanwhile:
    a report that starts then waits for the readers ahead and the commit, within its bound."""

    def setUp(self):
        super().setUp()
        self.dir = self.box.mkdir("/run/qex")
        self.host = os.path.join(self.dir, "stats.db")
        make(self.host, "rollback")

    def behind_a_waiting_commit(self, reader_seconds, *args):
        """Runs a report while a reader holds the file for reader_seconds and a commit waits for it."""
        import threading
        import time
        reader = sqlite3.connect(self.host, isolation_level=None, check_same_thread=False)
        reader.execute("BEGIN")
        reader.execute("SELECT COUNT(*) FROM qex_stats2_history").fetchall()
        writer = sqlite3.connect(self.host, isolation_level=None, timeout=60, check_same_thread=False)

        def commit():
            writer.execute("BEGIN IMMEDIATE")
            commit_into_wal(writer)  # the late row; in this mode it goes straight into the file
            writer.execute("COMMIT")  # holds PENDING until the reader is done

        committing = threading.Thread(target=commit)
        committing.start()
        # The commit waits once a new reader is refused (it holds PENDING): poll for that.
        started, probe = time.monotonic(), sqlite3.connect(self.host, isolation_level=None, timeout=0)
        while True:
            try:
                probe.execute("BEGIN")
                probe.execute("SELECT COUNT(*) FROM qex_stats2_history").fetchall()
                probe.execute("ROLLBACK")
            except sqlite3.OperationalError:
                break
            self.assertLess(time.monotonic() - started, 10, "the commit never began waiting")
            time.sleep(0.02)
        probe.close()
        threading.Timer(reader_seconds - (time.monotonic() - started), reader.execute, ("COMMIT",)).start()
        r = self.box.run(*args, *([] if "--show" in args else ["--show", "cpu"]), *HOUR)
        committing.join()
        reader.close()
        writer.close()
        return r

    def test_a_report_waits_for_the_readers_ahead_of_a_commit(self):
        self.box.config(f"sqlite_db_path={DB}\n")
        # Longer than a 5 s busy wait twice over (once in-process, once by the statements).
        r = self.behind_a_waiting_commit(11, "-j")
        self.assertEqual(r.doc["result"], "success")
        self.assertEqual(alice_cpu(r.doc), [4.5])  # the committed row: it read after the commit
        self.assertGreater(r.elapsed, 10)

    def test_the_wait_is_bounded_and_named(self):
        self.box.config(f"sqlite_db_path={DB}\nreport_statement_timeout=2\n")
        r = self.behind_a_waiting_commit(6)
        self.assertEqual((r.code, r.stdout), (1, ""))
        self.assertEqual(r.stderr, "tessaro-statistics: Failed to query QEX history: the database was locked for 2 s "
                                   "by another session\n")
        self.assertLess(r.elapsed, 4)  # one wait, not one per way of reading
        self.assertEqual(self.behind_a_waiting_commit(6, "-j").doc["result"], "Failed to query QEX history")
        # The MySQL samples read alone: one wait there too.
        self.box.write("/etc/container/mysql-brell.xml", "<brell/>\n")
        r = self.behind_a_waiting_commit(6, "--show", "mysql")
        self.assertEqual((r.code, r.stdout), (1, ""))
        self.assertEqual(r.stderr, "tessaro-statistics: Failed to query brell history: the database was locked for "
                                   "2 s by another session\n")
        self.assertLess(r.elapsed, 4)
