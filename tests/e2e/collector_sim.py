"""A collector that writes the statistics tables one sampling minute at a time, as the real one does:
each minute's instant row and the first half of its accounts in one transaction, the rest in a
second, some transactions held open a while, into SQLite (WAL or rollback journal) or, through a
psql or mariadb client kept open, PostgreSQL or MariaDB. Minutes are simulated: one goes by every
`tick` seconds, stamped from `start` on, so hours of a collector's life pass in seconds.

Every row it commits is kept in `rows`, so that a test knows exactly what the database holds."""
import random
import sqlite3
import subprocess
import threading
import time

from harness import insert_sql, qex_row


class SqliteTarget:
    def __init__(self, path, journal):
        self.con = sqlite3.connect(path, isolation_level=None, timeout=30, check_same_thread=False)
        self.con.execute(f"PRAGMA journal_mode={journal}")

    def transaction(self, statements, hold=None):
        self.con.execute("BEGIN IMMEDIATE")
        for s in statements:
            self.con.execute(s)
        if hold:
            hold()
        self.con.execute("COMMIT")

    def close(self):
        self.con.close()


class ClientTarget:
    """Statements down a database client's standard input; a marker it prints after each COMMIT
    says that the commit is done."""

    def __init__(self, command, begin, marker):
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.begin, self.marker, self.count = begin, marker, 0

    def send(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def transaction(self, statements, hold=None):
        self.send(self.begin)
        for s in statements:
            self.send(s)
        if hold:
            # The statements are in before the transaction is held open.
            self.count += 1
            self.send(self.marker(f"tessaro-sent-{self.count}"))
            self.wait_for(f"tessaro-sent-{self.count}")
            hold()
        self.count += 1
        self.send("COMMIT;")
        self.send(self.marker(f"tessaro-committed-{self.count}"))
        self.wait_for(f"tessaro-committed-{self.count}")

    def wait_for(self, token):
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError(f"the database client ended (status {self.proc.wait()})")
            if line.strip() == token:
                return

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


def postgres_target(env):
    command = ["runuser", "-u", "postgres", "--", "/usr/lib/postgresql/15/bin/psql", "-X", "-q", "-v",
               "ON_ERROR_STOP=1", "-h", env["PG_SOCKET_DIR"], "-p", env["PG_PORT"], "-U", env["PG_USER"], "-d",
               env["PG_DB"]]
    return ClientTarget(command, "BEGIN;", lambda token: f"\\echo {token}")


def mariadb_target(env):
    command = ["mariadb", "--no-defaults", f"--socket={env['MYSQL_SOCKET']}", "-u", "root", "--skip-column-names", "--unbuffered",
               env["MYSQL_DB"]]
    return ClientTarget(command, "START TRANSACTION;", lambda token: f"SELECT '{token}';")


class Collector:
    def __init__(self, target, server_id, start, accounts=30, seed=1):
        self.target, self.server_id, self.start = target, server_id, start
        self.rng = random.Random(seed)
        self.accounts = [2001 + i for i in range(accounts)]
        self.minute = 0
        self.rows = []  # every committed row, as qex_row dicts
        self.in_commit = threading.Event()  # set while a transaction is held open
        self.errors = []

    def rows_of(self, t):
        """One minute's rows: the instant row first, then each account present at it."""
        rows = [qex_row(0, t, self.server_id)]
        for i, uid in enumerate(self.accounts):
            if self.rng.random() < 0.1:
                continue  # absent at this instant
            values = {"cpu": 10 * (i % 9 + 1), "cpu_limit": 0 if (i == 3 and self.minute % 17 == 5) else 100,
                      "cpu_fault": self.rng.choice((0, 0, 0, 1, 2)), "mep": i % 4, "mep_limit": 20,
                      "mep_fault": self.rng.choice((0, 0, 0, 0, 1)), "memphy": 1000 + i, "lmemphy": 4000,
                      "memphy_fault": self.rng.choice((0, 0, 0, 0, 0, 3)), "iops": i, "liops": 1000,
                      "iops_fault": self.rng.choice((0, 0, 0, 0, 0, 0, 1))}
            rows.append(qex_row(uid, t, self.server_id, **values))
        return rows

    def write_minute(self, hold_for=0.0):
        """The next minute, in two transactions; the first held open for `hold_for` seconds."""
        t = self.start + 60 * self.minute + self.rng.randrange(0, 6)  # sampled a few seconds into it
        rows = self.rows_of(t)
        half = len(rows) // 2 + 1
        statements = [insert_sql("qex_stats2_history", r) for r in rows]

        def hold():
            self.in_commit.set()
            time.sleep(hold_for)
            self.in_commit.clear()

        self.target.transaction(statements[:half], hold if hold_for else None)
        self.rows += rows[:half]
        self.target.transaction(statements[half:])
        self.rows += rows[half:]
        self.minute += 1

    def run(self, stop, tick, hold_share=0.2):
        """Writes a minute every `tick` seconds until `stop` is set; some transactions are held open."""
        try:
            while not stop.is_set():
                hold = self.rng.uniform(0.05, 0.2) if self.rng.random() < hold_share else 0.0
                self.write_minute(hold)
                stop.wait(tick)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.errors.append(repr(e))


