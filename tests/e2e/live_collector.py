"""A collector for the live view's tests and benchmarks: it writes sampling instants near the
current time into a real SQLite statistics file, one transaction per instant (the instant's id 0
row and a row per account), with every resource's figures moving from minute to minute. (The
simulator of collector.py writes fixed minutes of 2024 with known answers instead.)"""
import random
import sqlite3

from harness import QEX_COLUMNS, SCHEMA

# Limits per resource column, in the collector's units.
LIMITS = {"cpu_limit": 100, "mep_limit": 20, "io_limit": 1048576, "mem_limit": 262144, "lmemphy": 131072,
          "lnproc": 100, "liops": 1024}
USAGE_OF = {"cpu": "cpu_limit", "mep": "mep_limit", "io": "io_limit", "mem": "mem_limit", "memphy": "lmemphy",
            "nproc": "lnproc", "iops": "liops"}


class LiveCollector:
    def __init__(self, path, accounts, start, server_id="localhost", first_uid=1001, seed=1, create=True,
                 interval=60):
        self.path = path
        self.accounts = [first_uid + i for i in range(accounts)]
        self.next = start - start % interval
        self.interval = interval
        self.server_id = server_id
        self.random = random.Random(seed)
        # A share of each limit per account that drifts from minute to minute.
        self.level = {a: self.random.uniform(0.05, 0.6) for a in self.accounts}
        if create:
            con = sqlite3.connect(path)
            with open(SCHEMA) as f:
                con.executescript(f.read())
            con.close()

    def rows(self, created, cpu_of=None):
        columns = ("id", "created", "server_id") + QEX_COLUMNS
        out = [(0, created, self.server_id) + (0,) * len(QEX_COLUMNS)]
        for a in self.accounts:
            level = self.level[a] = min(1.2, max(0.0, self.level[a] + self.random.uniform(-0.08, 0.08)))
            values = []
            for c in QEX_COLUMNS:
                if c in USAGE_OF:
                    usage = int(LIMITS[USAGE_OF[c]] * level * self.random.uniform(0.8, 1.2))
                    if cpu_of is not None and c == "cpu" and a in cpu_of:
                        usage = cpu_of[a]
                    values.append(usage)
                elif c.endswith("_fault"):
                    values.append(1 if level > 1.0 and self.random.random() < 0.5 else 0)
                else:
                    values.append(LIMITS[c])
            out.append((a, created, self.server_id, *values))
        return columns, out

    def minute(self, cpu_of=None):
        """Commits the next instant; returns its time. cpu_of: {uid: cpu} figures to write as given."""
        created = self.next
        self.next += self.interval
        columns, rows = self.rows(created, cpu_of)
        con = sqlite3.connect(self.path, timeout=30)
        with con:
            con.executemany(f"INSERT INTO qex_stats2_history ({', '.join(columns)}) VALUES "
                            f"({', '.join('?' * len(columns))})", rows)
        con.close()
        return created

    def minutes(self, n):
        return [self.minute() for _ in range(n)]
