"""The soak test of --since-cursor: a collector writes a minute at a time (SQLite with WAL and with a
rollback journal, PostgreSQL, MariaDB) while runs start at random intervals of 5 seconds to 7
minutes (simulated), some killed at a random moment, some while a transaction of the collector is
open. The windows of the runs whose output counts tile the whole span, every minute once, and
together hold the figures of one report over that span; the cursor file's fault counters hold its
faults.

An output counts when its run exited 0, or when it is complete and the cursor file ends where its
"cursor" says (a run killed after saving). TESSARO_SOAK_MINUTES and TESSARO_SOAK_TICK (seconds per
simulated minute) make the long form (tools/bench --only soak)."""
import json
import os
import random
import signal
import threading
import time
import uuid
from collections import defaultdict

from collector_sim import Collector, SqliteTarget, mariadb_target, postgres_target
from harness import Case, Fixture
from test_backends import config_for, servers

MINUTES = int(os.environ.get("TESSARO_SOAK_MINUTES", "45"))
TICK = float(os.environ.get("TESSARO_SOAK_TICK", "0.12"))
CURSOR = "/var/lib/tessaro/cursor.json"
RESOURCES = ("cpu", "ep", "vmem", "pmem", "nproc", "io", "iops")
# Under the case's /run, a bind mount: the collector and the program share the very file (and the
# memory of a WAL file's index), as they do on a real server; an overlay between them would not.
DB_PATH = "/run/qex/qexstats2.db"


def utc_minute(t):
    return time.strftime("%Y-%m-%d %H:%M", time.gmtime(t))


class CursorSoak(Case):
    def setUp(self):
        super().setUp()
        self.server_id = "soak-" + uuid.uuid4().hex[:10]
        self.rng = random.Random(int(os.environ.get("TESSARO_SOAK_SEED", "7")))
        self.box.mkdir("/var/lib/tessaro")
        self.stats = defaultdict(int)

    # ---- the runs --------------------------------------------------------------------------------

    def cursor_end(self):
        try:
            with open(self.box.host_path(CURSOR)) as f:
                return json.load(f)["end"]
        except FileNotFoundError:
            return None

    def one_run(self, collector):
        """One run, perhaps killed, perhaps during a commit; its document when its output counts."""
        if self.rng.random() < 0.2:
            self.stats["during a commit"] += 1
            collector.in_commit.wait(timeout=5)
        proc = self.box.start("--json", "--since-cursor", CURSOR, "--show", ",".join(RESOURCES))
        killed = self.rng.random() < 0.25
        if killed:
            time.sleep(self.rng.uniform(0, 0.04))
            proc.send_signal(signal.SIGKILL)
        out, err = proc.communicate(timeout=60)
        self.stats["runs"] += 1
        end = self.cursor_end()
        if proc.returncode == 0:
            doc = json.loads(out)
            if doc["result"] == "success":
                self.assertEqual(doc["cursor"]["to"], end, "a run that succeeded saved its cursor")
                return doc
            # Before the collector's first minute: nothing to begin at.
            self.assertEqual(doc["result"], "--since-cursor: no sample of this server to begin at")
            self.stats["before the first sample"] += 1
            return None
        if proc.returncode == -signal.SIGKILL:
            self.stats["killed"] += 1
            try:
                doc = json.loads(out)
            except ValueError:
                return None
            if doc.get("cursor", {}).get("to") == end:
                self.stats["killed after saving"] += 1
                return doc
            return None
        self.stats["failed"] += 1
        self.failures.append((proc.returncode, err))
        return None

    def soak(self, target):
        start = (int(time.time()) // 60 - 3 * 24 * 60) * 60  # simulated minutes, three days ago
        collector = Collector(target, self.server_id, start, seed=self.rng.randrange(1 << 30))
        self.failures = []
        stop = threading.Event()
        writer = threading.Thread(target=collector.run, args=(stop, TICK))
        writer.start()
        docs = []
        try:
            while collector.minute < MINUTES and not collector.errors:
                # 5 seconds to 7 minutes between runs, in simulated time.
                time.sleep(self.rng.uniform(5, 420) / 60 * TICK)
                doc = self.one_run(collector)
                if doc is not None:
                    docs.append(doc)
        finally:
            stop.set()
            writer.join()
        self.assertEqual(collector.errors, [])
        # The collector has stopped: runs until one finds nothing new.
        while True:
            doc = self.one_run_plain()
            docs.append(doc)
            if doc["cursor"]["from"] == doc["cursor"]["to"]:
                break
        self.stats["runs that failed without being killed"] = len(self.failures)
        self.check(collector, docs)

    def one_run_plain(self):
        r = self.box.run("--json", "--since-cursor", CURSOR, "--show", ",".join(RESOURCES))
        self.assertEqual(r.code, 0, r.stderr)
        return r.doc

    # ---- what the outputs must add up to -----------------------------------------------------------

    def check(self, collector, docs):
        windows = [(d["cursor"]["from"], d["cursor"]["to"]) for d in docs]
        for (a_from, a_to), (b_from, b_to) in zip(windows, windows[1:]):
            self.assertEqual(b_from, a_to, "each window begins where the last one that counts ended")
            self.assertLessEqual(b_from, b_to)
        first, last = windows[0][0], windows[-1][1]
        instants = sorted(r["created"] for r in collector.rows if r["id"] == 0)
        # Every minute once: all but the newest (no later sample says it is complete yet).
        self.assertEqual(last, (instants[-1] // 60) * 60)
        self.assertLess(first, instants[0])
        whole = self.box.run("--json", "--from", utc_minute(first), "--to", utc_minute(last),
                             "--show", ",".join(RESOURCES)).doc
        count = lambda a, b: sum(1 for t in instants if a <= t < b)  # noqa: E731
        summed = defaultdict(lambda: {"faults": defaultdict(int), "usage": defaultdict(float),
                                      "limits": defaultdict(list)})
        for d, (a, b) in zip(docs, windows):
            n = max(count(a, b), 1)
            for u in d["users"]:
                s = summed[u["id"]]
                for res in RESOURCES:
                    s["faults"][res] += u["faults"][res]["qex"]
                    s["usage"][res] += u["usage"][res]["qex"] * n  # the window's sum, to its rounding
                    s["limits"][res].append(u["limits"][res]["qex"])
        self.assertEqual(sorted(summed), sorted(u["id"] for u in whole["users"]))
        n_whole = max(count(first, last), 1)
        for u in whole["users"]:
            s = summed[u["id"]]
            for res in RESOURCES:
                with self.subTest(account=u["id"], resource=res):
                    self.assertEqual(s["faults"][res], u["faults"][res]["qex"])
                    limits = s["limits"][res]
                    self.assertEqual(0 if 0 in limits else max(limits), u["limits"][res]["qex"])
                    # Each window's average is rounded to 3 decimals before memory's pages become bytes,
                    # as the whole's is: a weighted mean of the windows' is within the two roundings.
                    scale = 4096 if res in ("vmem", "pmem") else 1
                    self.assertAlmostEqual(s["usage"][res] / n_whole, u["usage"][res]["qex"], delta=0.001 * scale)
        # The counters of the cursor file: every fault of the span, every account once.
        with open(self.box.host_path(CURSOR)) as f:
            kept = json.load(f)
        self.assertEqual(kept["end"], last)
        order = kept["resources"]
        for u in whole["users"]:
            self.assertEqual(dict(zip(order, kept["accounts"][str(u["id"])])),
                             {res: u["faults"][res]["qex"] for res in RESOURCES})
        self.stats["minutes"] = collector.minute
        self.stats["windows that count"] = len(docs)
        self.stats["empty windows"] = sum(1 for a, b in windows if a == b)
        print(f"\n{self.id()}: " + ", ".join(f"{k} {v}" for k, v in self.stats.items()), flush=True)

    # ---- the backends ------------------------------------------------------------------------------

    def sqlite(self, journal):
        host = self.box.host_path(DB_PATH)
        self.box.database(Fixture(), DB_PATH)
        self.box.config(f"server_id={self.server_id}\nsqlite_db_path={DB_PATH}\n")
        target = SqliteTarget(host, journal)
        try:
            self.soak(target)
        finally:
            target.close()

    def test_sqlite_wal(self):
        self.sqlite("wal")

    def test_sqlite_rollback_journal(self):
        self.sqlite("delete")

    def server(self, backend, make):
        env = servers()
        self.box.write("/etc/sysconfig/qexstats2", f"server_id={self.server_id}\n" + config_for(env, backend),
                       mode=0o600)
        target = make(env)
        try:
            self.soak(target)
        finally:
            target.close()

    def test_postgres(self):
        self.server("postgres", postgres_target)

    def test_mariadb(self):
        self.server("mysql", mariadb_target)

