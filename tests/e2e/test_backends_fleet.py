"""--all-servers on a central database: the same documents from SQLite, MariaDB and PostgreSQL
(directly and through PgBouncer), the same reports from partitioned tables as from plain ones, and
statements that read only the window's partitions."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time

import central
from harness import Case
from test_backends import servers, without_timestamp

PRINT_SQL = os.environ.get("TESSARO_PRINT_SQL", "")
NOW = 1767225600  # 2026-01-01 00:00 UTC: the generated data ends here
DAY = 86400


def generated(server, seed, now=NOW, accounts=30):
    return ["--accounts", str(accounts), "--days", "3", "--raw-days", "1", "--interval", "300", "--now", str(now),
            "--server-id", server, "--seed", str(seed)]


# Three busy servers and one whose collector stopped two days before the data's end.
SERVERS = [generated("web1", 1), generated("web2", 2), generated("web3", 3), generated("gone", 4, NOW - 2 * DAY, 3)]


def window(start, end):
    fmt = "%Y-%m-%d %H:%M"
    return ["--from", time.strftime(fmt, time.gmtime(start)), "--to", time.strftime(fmt, time.gmtime(end))]


TEN_MINUTES = window(NOW - 600, NOW)
ONE_DAY = window(NOW - DAY, NOW)
THREE_DAYS = window(NOW - 3 * DAY, NOW)
ACROSS_DAYS = window(NOW - 2 * DAY + 48600, NOW - DAY + 61800)  # starts and ends inside an hour
FLEET_CASES = [
    ["--all-servers", *TEN_MINUTES],
    ["--all-servers", *ONE_DAY, "--limit", "0"],
    ["--all-servers", *THREE_DAYS, "--by-fault", "any", "--limit", "7"],
    ["--all-servers", *ACROSS_DAYS, "--order-by", "pmem", "--by-usage", "cpu", "--percentage", "40"],
    ["--all-servers", *ONE_DAY, "--order-by", "iops_faults", "--show", "cpu,iops,disk", "--limit", "12"],
]
REPORT_CASES = [
    [*TEN_MINUTES],
    [*ONE_DAY, "--by-fault", "any"],
    [*ACROSS_DAYS, "--order-by", "io", "--limit", "5"],
    [*THREE_DAYS, "--id", "1001", "--time-unit", "1h"],
    [*ACROSS_DAYS, "--id", "1002", "--time-unit", "7m"],
]


class CentralDatabase(Case):
    @classmethod
    def setUpClass(cls):
        cls.env = servers()
        cls.work = tempfile.mkdtemp(prefix="tessaro-fleet-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        cls.sqlite = os.path.join(cls.work, "stats.db")
        central.sqlite_file(cls.sqlite, cls.work, SERVERS)
        cls.plain = central.Central(cls.addClassCleanup, cls.env)
        cls.partitioned = central.Central(cls.addClassCleanup, cls.env, (NOW - 5 * DAY, NOW + DAY))
        for db in (cls.plain, cls.partitioned):
            for args in SERVERS:
                db.load(args)
            db.ready()

    def setUp(self):
        super().setUp()
        shutil.copy(self.sqlite, os.path.join(self.box.mkdir("/var/qex"), "qexstats2.db"))

    def output(self, config, *args, json_doc=True):
        self.box.write("/etc/sysconfig/qexstats2", "server_id=web2\n" + config, mode=0o600)
        r = self.box.run(*(["-j"] if json_doc else []), *args)
        self.assertEqual(r.code, 0, r.stderr)
        return without_timestamp(r.stdout)

    def everywhere(self, *args, json_doc=True):
        """The output of each database for one command line."""
        out = {"sqlite": self.output("", *args, json_doc=json_doc)}
        for name, db in (("plain", self.plain), ("partitioned", self.partitioned)):
            for backend in central.BACKENDS:
                out[f"{backend} {name}"] = self.output(db.config(backend), *args, json_doc=json_doc)
        return out

    def assertAllSame(self, outputs):
        for name, text in outputs.items():
            self.assertEqual(text, outputs["sqlite"], name)

    def test_the_fleet_is_the_same_on_every_backend_and_every_layout(self):
        for args in FLEET_CASES:
            with self.subTest(args=args):
                docs = self.everywhere(*args)
                self.assertAllSame(docs)
                doc = json.loads(docs["sqlite"])
                self.assertEqual([s["server"] for s in doc["servers"]], ["gone", "web1", "web2", "web3"])
                self.assertTrue(doc["servers"][0]["stopped"])
                self.assertTrue(doc["users"])
        for fmt in ("csv", "table"):
            with self.subTest(format=fmt):
                # The table's first line names the database it read.
                outputs = {name: re.sub(r", (SQLite|MySQL|PostgreSQL)\n", ", DB\n", text, count=1)
                           for name, text in self.everywhere("--format", fmt, *FLEET_CASES[1], json_doc=False).items()}
                self.assertAllSame(outputs)

    def test_through_pgbouncer_the_fleet_is_the_direct_connections(self):
        # Transaction pooling: the session's settings must hold for each statement all the same.
        pooled = self.plain.config("postgres", self.env["PGBOUNCER_PORT"])
        for args in FLEET_CASES[:3]:
            with self.subTest(args=args):
                direct = self.output(self.plain.config("postgres"), *args)
                self.assertIn('"result":"success"', direct)
                self.assertEqual(self.output(pooled, *args), direct)

    def test_partitioned_tables_give_every_report_of_the_plain_ones(self):
        for args in REPORT_CASES:
            with self.subTest(args=args):
                docs = self.everywhere("--show", "all", *args)
                self.assertAllSame(docs)
                self.assertIn('"result":"success"', docs["sqlite"])

    def plans(self, backend, *args):
        """The partitions each statement's plan reads, per table, by tessaro-print-sql --explain."""
        config = os.path.join(self.box.dir, f"{backend}.conf")
        with open(os.open(config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write("server_id=web2\n" + self.partitioned.config(backend))
        r = subprocess.run([PRINT_SQL, "--config", config, *args, "--explain"], capture_output=True, text=True,
                           check=True)
        found = []
        for lines in json.loads(r.stdout)["plans"]:
            read = {}
            if backend == "postgres":
                for m in re.finditer(r"on (qex_stats2_history(?:_x60)?)_(p\d+|default) ", "\n".join(lines)):
                    read.setdefault(m.group(1), set()).add(m.group(2))
            else:
                self.collect_partitions(json.loads("\n".join(lines)), read)
            found.append(read)
        return found

    def collect_partitions(self, node, read):
        if isinstance(node, dict):
            if "table_name" in node and "partitions" in node:
                read.setdefault(node["table_name"], set()).update(node["partitions"])
            for v in node.values():
                self.collect_partitions(v, read)
        elif isinstance(node, list):
            for v in node:
                self.collect_partitions(v, read)

    def test_the_statements_read_only_the_windows_partitions(self):
        day = {"qex_stats2_history": {f"p{NOW - DAY}"}, "qex_stats2_history_x60": {f"p{NOW - DAY}"}}
        for backend in central.BACKENDS:
            with self.subTest(backend=backend):
                window = ["--from", str(NOW - DAY), "--to", str(NOW)]
                summary = self.plans(backend, "--server-id", "web2", *window)
                self.assertEqual(summary[-1], day)
                fleet = self.plans(backend, "--all-servers", *window)
                self.assertEqual(fleet[-1], day)
                # The hourly span of a 10-minute window is none: the raw table's last day alone.
                ten = self.plans(backend, "--all-servers", "--from", str(NOW - 600), "--to", str(NOW))
                self.assertEqual(ten[-1], {"qex_stats2_history": {f"p{NOW - DAY}"}})
