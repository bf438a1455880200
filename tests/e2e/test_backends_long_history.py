"""A long history (40 000 one-minute buckets, about 20 MB of JSON) gives the same document on every
backend, and the run holds little besides the document: its rows are converted as they arrive and
its records go back to the system as the document grows."""
import os
import subprocess
import time
import uuid

from harness import Case
from test_backends import config_for, servers, without_timestamp

GENERATOR = os.environ.get("TESSARO_GENERATOR", "")
PSQL = "/usr/lib/postgresql/15/bin/psql"
NOW = 1767225600  # 2026-01-01 00:00 UTC: the generated data ends here
BUCKETS = 40000
WINDOW = ("--from", time.strftime("%Y-%m-%d %H:%M", time.gmtime(NOW - BUCKETS * 60)),
          "--to", time.strftime("%Y-%m-%d %H:%M", time.gmtime(NOW)))
# What a run may hold beyond the memory of a run that finds nothing, per byte of its document.
MOST_MEMORY_PER_DOCUMENT_BYTE = 1.3


class LongHistory(Case):
    def setUp(self):
        super().setUp()
        self.assertTrue(os.access(GENERATOR, os.X_OK), "TESSARO_GENERATOR must name the sample generator")
        self.env = servers()
        self.server_id = "e2e-" + uuid.uuid4().hex[:12]

    def generate(self, *output):
        days = str(-(-BUCKETS // 1440))
        return [GENERATOR, "--accounts", "1", "--days", days, "--raw-days", days, "--hourly-days", "0",
                "--now", str(NOW), "--server-id", self.server_id, *output]

    def admin(self, backend):
        env = self.env
        if backend == "postgres":
            return ["runuser", "-u", "postgres", "--", PSQL, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h",
                    env["PG_SOCKET_DIR"], "-p", env["PG_PORT"], "-U", env["PG_USER"], "-d", env["PG_DB"]]
        return ["mariadb", "--no-defaults", f"--socket={env['MYSQL_SOCKET']}", "-u", "root", env["MYSQL_DB"]]

    def load(self, backend):
        producer = subprocess.Popen(self.generate("--format", "pg" if backend == "postgres" else "mysql"),
                                    stdout=subprocess.PIPE)
        subprocess.run(self.admin(backend), stdin=producer.stdout, check=True, stdout=subprocess.DEVNULL)
        producer.stdout.close()
        self.assertEqual(producer.wait(), 0)
        # Planner statistics, as autovacuum keeps them: without them PostgreSQL joins the buckets
        # to their instant counts with a nested loop, for minutes.
        subprocess.run(self.admin(backend), check=True, text=True, capture_output=True,
                       input="ANALYZE qex_stats2_history;\n" if backend == "postgres" else
                       "ANALYZE TABLE qex_stats2_history;\n")
        self.addCleanup(subprocess.run, self.admin(backend), check=True, text=True, capture_output=True,
                        input=f"DELETE FROM qex_stats2_history WHERE server_id = '{self.server_id}';\n")

    def run_backend(self, backend, *args):
        self.box.write("/etc/sysconfig/qexstats2", f"server_id={self.server_id}\n" + config_for(self.env, backend),
                       mode=0o600)
        r = self.box.run("-j", "--time-unit", "1m", *WINDOW, *args, measure_peak=True)
        self.assertEqual(r.code, 0, r.stderr)
        return r

    def test_the_same_document_in_little_more_memory_than_the_document(self):
        path = self.box.host_path("/var/qex/qexstats2.db")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(self.generate("--sqlite", path), check=True, stdout=subprocess.DEVNULL)
        for backend in ("postgres", "mysql"):
            self.load(backend)
        docs = {}
        for backend in ("sqlite", "postgres", "mysql"):
            with self.subTest(backend=backend):
                empty = self.run_backend(backend, "--id", "999999")
                self.assertEqual(empty.doc["user"], [])
                r = self.run_backend(backend, "--id", "1001")
                self.assertEqual(len(r.doc["user"]), BUCKETS)
                size = len(r.stdout.encode())
                held = (r.peak_kb - empty.peak_kb) * 1024
                self.assertLess(held, MOST_MEMORY_PER_DOCUMENT_BYTE * size, f"{held} bytes for {size}")
                docs[backend] = without_timestamp(r.stdout)
        self.assertEqual(docs["postgres"], docs["sqlite"])
        self.assertEqual(docs["mysql"], docs["sqlite"])
