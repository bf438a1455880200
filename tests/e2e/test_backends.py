"""The same fixture on SQLite, MariaDB and PostgreSQL gives byte-identical documents."""
import csv
import io
import math
import os
import re
import shlex
import shutil
import subprocess
import uuid

import harness
from harness import Case, Fixture, brell_row, qex_row
from scenarios import F, HOUR, RESELLER_CONTAINER, THREE_HOURS, one_hour, with_hourly

BRELL_HELPER = "/usr/share/qex-stats3/scripts/qexstats-brell-helper"


def servers():
    path = os.environ.get("TESSARO_SERVERS_ENV", "")
    values = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            values[key] = shlex.split(value)[0] if value else ""
    return values


def load(env, backend, fixture):
    script = "\n".join(fixture.statements) + "\n"
    if backend == "postgres":
        cmd = ["runuser", "-u", "postgres", "--", "/usr/lib/postgresql/15/bin/psql", "-X", "-q",
               "-v", "ON_ERROR_STOP=1", "-h", env["PG_SOCKET_DIR"], "-p", env["PG_PORT"], "-U", env["PG_USER"],
               "-d", env["PG_DB"]]
    else:
        cmd = ["mariadb", "--no-defaults", f"--socket={env['MYSQL_SOCKET']}", "-u", "root", env["MYSQL_DB"]]
    subprocess.run(cmd, input=script, text=True, check=True, capture_output=True)


def config_for(env, backend):
    if backend == "sqlite":
        return ""
    if backend == "postgres":
        return (f"db_type=postgres\nconnect_string={env['PG_USER']}:{env['PG_PASSWORD']}@127.0.0.1:{env['PG_PORT']}"
                f"/{env['PG_DB']}\n")
    return (f"db_type=MySQL\nconnect_string={env['MYSQL_USER']}:{env['MYSQL_PASSWORD']}@127.0.0.1:{env['MYSQL_PORT']}"
            f"/{env['MYSQL_DB']}\n")


def without_timestamp(text):
    return re.sub(r'"timestamp":\d+', '"timestamp":0', text)


class BackendCase(Case):
    """The same rows on every backend, each report run once per backend."""
    BACKENDS = ("sqlite", "mysql", "postgres")

    def setUp(self):
        super().setUp()
        self.env = servers()
        self.server_id = "e2e-" + uuid.uuid4().hex[:12]
        self.box.add_user("alice", 2001)
        self.box.add_user("bob", 2002)

    def load_everywhere(self, fixture):
        self.box.database(fixture)
        for backend in ("mysql", "postgres"):
            load(self.env, backend, fixture)

    def documents(self, *args):
        """The document of each backend for the same command line."""
        docs = {}
        for backend in self.BACKENDS:
            self.box.write("/etc/sysconfig/qexstats2", f"server_id={self.server_id}\n" + config_for(self.env, backend),
                           mode=0o600)
            r = self.box.run("-j", *args)
            self.assertEqual(r.code, 0, r.stderr)
            docs[backend] = without_timestamp(r.stdout)
        return docs

    def assertSame(self, docs, result="success"):
        self.assertIn(f'"result":"{result}"', docs["sqlite"])
        self.assertEqual(docs["mysql"], docs["sqlite"])
        self.assertEqual(docs["postgres"], docs["sqlite"])

    def outputs(self, fmt, *args):
        """The output of each backend in a format for people for the same command line."""
        out = {}
        for backend in self.BACKENDS:
            self.box.write("/etc/sysconfig/qexstats2", f"server_id={self.server_id}\n" + config_for(self.env, backend),
                           mode=0o600)
            r = self.box.run("--format", fmt, *args)
            self.assertEqual((r.code, r.stderr), (0, ""), backend)
            out[backend] = r.stdout
        return out


class Backends(BackendCase):
    def test_summaries_and_histories_agree(self):
        self.box.write("/etc/container/mysql-brell.xml", "<brell/>\n")
        self.box.script(BRELL_HELPER, """echo '{"bob": {"cpu": 300, "io": 2.5}}'\n""")
        self.load_everywhere(one_hour(self.server_id))
        cases = [
            [*HOUR],
            [*HOUR, "--by-fault", "any"],
            [*HOUR, "--by-usage", "cpu", "--percentage", "90"],
            [*HOUR, "--order-by", "vmem", "--limit", "1"],
            [*HOUR, "--order-by", "mysql_cpu"],
            [*HOUR, "--id", "2001", "--time-unit", "1m"],
            [*HOUR, "--id", "2001", "--show", "cpu,io,mysql", "--limit", "1"],
        ]
        for args in cases:
            with self.subTest(args=args):
                self.assertSame(self.documents(*args))

    def test_the_reports_for_people_agree(self):
        # Every sample of the window in a summary's MySQL figures (an aggregating statement on the
        # servers, a scan on SQLite), and histories whose hourly rows are an hour wide (the servers'
        # statement keeps them apart from the raw buckets).
        s = self.server_id
        samples = [brell_row(2001, F + 60 + 7 * k, s, sum_cpu=0.25 * (k % 9), sum_read=0.5, sum_write=0.125 * k,
                             limit_cpu_on_period_end=100 + k % 3, limit_read_on_period_end=1,
                             limit_write_on_period_end=2, cause_of_restrict=int(k % 4 == 0)) for k in range(300)]
        samples += [brell_row(2002, F + 600, s, sum_cpu=3, limit_cpu_on_period_end=7),
                    brell_row(2002, F + 600, s, sum_cpu=5, limit_cpu_on_period_end=9),  # tied latest: the greater
                    brell_row(2002, F + 300, s, sum_cpu=1, limit_cpu_on_period_end=99)]
        self.box.write("/etc/container/mysql-brell.xml", "<brell/>\n")
        self.load_everywhere(with_hourly(s).brell(*samples))
        for args in (["--show", "cpu,mysql", *THREE_HOURS],
                     ["--id", "2001", "--show", "cpu,mysql", "--time-unit", "1m", *THREE_HOURS],
                     ["--id", "2001", "--show", "cpu,mysql", "--time-unit", "30m", *THREE_HOURS],
                     ["--id", "2001", "--show", "cpu,mysql", "--time-unit", "2h", *THREE_HOURS]):
            with self.subTest(args=args):
                outs = self.outputs("csv", *args)
                self.assertEqual(outs["mysql"], outs["sqlite"])
                self.assertEqual(outs["postgres"], outs["sqlite"])
        summary = self.outputs("csv", "--show", "cpu,mysql", *THREE_HOURS)["sqlite"]
        rows = {r["id"]: r for r in csv.DictReader(io.StringIO(summary, newline=""))}
        one = rows["2001"]
        mean_cpu = sum(0.25 * (k % 9) for k in range(300)) / 300
        self.assertEqual((one["mysql_samples"], one["mysql_restricted"]), ("300", "75"))
        self.assertEqual(float(one["mysql_cpu_usage"]), math.floor(mean_cpu * 10 + 0.5) / 10)
        self.assertEqual(int(one["mysql_io_usage"]),
                         round(sum(0.5 + 0.125 * k for k in range(300)) / 300 * 1048576))
        self.assertEqual((one["mysql_cpu_limit"], one["mysql_io_limit"]), (str(100 + 299 % 3), str(3 * 1048576)))
        self.assertEqual((rows["2002"]["mysql_samples"], rows["2002"]["mysql_cpu_limit"]), ("3", "9"))
        history = list(csv.DictReader(io.StringIO(self.outputs(
            "csv", "--id", "2001", "--show", "cpu", "--time-unit", "1m", *THREE_HOURS)["postgres"], newline="")))
        # The raw minute, then the hourly row as the hour it stands for (stamped F + 7200).
        self.assertEqual([(int(r["from"]) - F, int(r["to"]) - F) for r in history], [(60, 120), (3601, 7201)])

    def test_aggregated_rows_agree(self):
        self.load_everywhere(with_hourly(self.server_id))
        self.assertSame(self.documents("--show", "cpu,ep", *THREE_HOURS))
        self.assertSame(self.documents("--show", "cpu", "--id", "2001", "--time-unit", "1h", *THREE_HOURS))

    def test_odd_values_agree(self):
        # Large sums, a fraction that rounds, and faults that need 64 bits.
        self.load_everywhere(one_hour(self.server_id).raw(
            qex_row(2005, F + 60, self.server_id, cpu=123456789012, cpu_limit=3, cpu_fault=4000000000,
                    mem=7, mem_limit=2 ** 40, io=1, io_limit=3)))
        docs = self.documents("--show", "all", *HOUR)
        self.assertSame(docs)
        self.assertIn('"id":2005', docs["sqlite"])

    def test_averages_on_a_rounding_edge_agree(self):
        # 13 instants: 7/13 = 0.53846..., which a 4-place DECIMAL division would turn into 0.5385
        # and the report's 3-place rounding then into 0.539.
        s = self.server_id
        rows = [qex_row(0, F + 60 * k, s) for k in range(1, 14)]
        rows += [qex_row(2001, F + 60, s, mep=7, mem=20, nproc=33, iops=46, io=59, memphy=72, cpu=85, cpu_limit=100),
                 qex_row(RESELLER_CONTAINER, F + 60, s, mep=98, mem=111)]
        self.load_everywhere(Fixture().raw(*rows))
        for args in ([*HOUR], [*HOUR, "--id", "2001", "--time-unit", "1h"]):
            with self.subTest(args=args):
                docs = self.documents("--show", "all", *args)
                self.assertSame(docs)
                self.assertIn('"ep":{"qex":0.538}', docs["sqlite"])

    def test_connection_failures_never_show_the_password(self):
        env = self.env
        for backend, text in (
                ("postgres", f"db_type=postgres\nconnect_string={env['PG_USER']}:wrong-Secret1@127.0.0.1:{env['PG_PORT']}/x\n"),
                ("mysql", f"db_type=mysql\nconnect_string={env['MYSQL_USER']}:wrong-Secret1@127.0.0.1:{env['MYSQL_PORT']}/x\n")):
            with self.subTest(backend=backend):
                self.box.config(text)
                r = self.box.run("-j")
                self.assertEqual(r.doc["result"], "Failed to connect to database")
                self.assertNotIn("Secret1", r.stdout + r.stderr)

    def test_missing_table_is_a_query_error(self):
        self.box.config(config_for(self.env, "postgres").replace(f"/{self.env['PG_DB']}", "/postgres"))
        self.assertEqual(self.box.run("-j").doc["result"], "Failed to query QEX history")

    def test_mysql_falls_back_to_the_trusted_socket(self):
        # Nothing listens on localhost:3306 here; the socket account is accepted through the socket only.
        mysql_uid = int(subprocess.run(["id", "-u", "mysql"], capture_output=True, text=True, check=True).stdout)
        self.box.add_user("mysql", mysql_uid)
        load(self.env, "mysql", one_hour(self.server_id))
        self.box.mkdir("/run/mysqld")
        self.box.config(f"server_id={self.server_id}\ndb_type=mysql\nconnect_string="
                        f"{self.env['MYSQL_SOCKET_USER']}:{self.env['MYSQL_SOCKET_PASSWORD']}@LocalHost/{self.env['MYSQL_DB']}\n")
        run_dir = os.path.dirname(self.env["MYSQL_SOCKET"])
        r = self.box.run("-j", "--show", "cpu", *HOUR, pre=f"mount --bind {shlex.quote(run_dir)} /run/mysqld")
        self.assertEqual(r.doc["result"], "success")
        self.assertEqual([u["id"] for u in r.doc["users"]], [2001, 2002])

    def test_missing_backend_module(self):
        copy = os.path.join(self.box.dir, "bin", "tessaro-statistics")
        os.makedirs(os.path.dirname(copy))
        shutil.copy(os.environ["TESSARO_BIN"], copy)
        self.box.config(config_for(self.env, "mysql"))
        saved, harness.BIN = harness.BIN, copy
        try:
            self.assertEqual(self.box.run("-j").doc["result"], "Failed to connect to database")
        finally:
            harness.BIN = saved
