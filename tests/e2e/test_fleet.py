"""--all-servers on one SQLite file that holds several servers: the servers with their counts and
sums, the heaviest accounts across them (each with its own server's summary figures), who may ask
for it, what it cannot show, and every format it is written in."""
import csv
import io

import other_formats
from harness import Case, Fixture, NOBODY, qex_row
from scenarios import F, RESELLER_CONTAINER

TEN_MINUTES = ["--from", "2024-03-01 10:00", "--to", "2024-03-01 10:10"]
FLEET = ["--all-servers", *TEN_MINUTES]


def fleet_fixture():
    """web1 (this host's server) and web2 with two instants in ten minutes, and old, whose collector
    stopped three hours before; 2001 exists on both busy servers."""
    f = Fixture()
    for s in ("web1", "web2"):
        f.raw(qex_row(0, F + 60, s), qex_row(0, F + 120, s))
    f.raw(
        qex_row(2001, F + 60, "web1", cpu=100, cpu_limit=200, cpu_fault=1, memphy=10, lmemphy=20),
        qex_row(2001, F + 120, "web1", cpu=300, cpu_limit=200, cpu_fault=2, memphy=30, lmemphy=20),
        qex_row(2002, F + 60, "web1", cpu=50, cpu_limit=0, mep=3, mep_limit=10, mep_fault=4),
        qex_row(RESELLER_CONTAINER, F + 60, "web1", cpu=40, cpu_limit=100),
        qex_row(2001, F + 60, "web2", cpu=700, cpu_limit=800, io=5000, io_limit=8000),
        qex_row(2001, F + 120, "web2", cpu=700, cpu_limit=800, io=7000, io_limit=8000),
        qex_row(3005, F + 60, "web2", cpu=20, cpu_limit=1000, iops=9, liops=10, iops_fault=1),
        # A server that wrote no instant row is not one the fleet knows of.
        qex_row(4001, F + 60, "web1-other", cpu=99999, cpu_limit=1),
        qex_row(0, F - 3 * 3600, "old"),
        qex_row(4002, F - 3 * 3600, "old", cpu=10, cpu_limit=100),
    )
    return f


def without_server(record):
    return {k: v for k, v in record.items() if k not in ("server", "__keys__")}


class Fleet(Case):
    def setUp(self):
        super().setUp()
        self.box.database(fleet_fixture())
        self.box.config("server_id=web1\n")
        self.box.add_user("alice", 2001)
        self.box.add_user("bob", 2002)

    def test_every_server_and_the_heaviest_accounts(self):
        doc = self.box.run("-j", *FLEET).doc
        self.assertKeys(doc, ["result", "timestamp", "window", "servers", "users"])
        self.assertEqual(doc["window"], {"from": F, "to": F + 600, "__keys__": ["from", "to"]})
        servers = {s["server"]: s for s in doc["servers"]}
        self.assertEqual([s["server"] for s in doc["servers"]], ["old", "web1", "web2"])
        web1, web2, old = servers["web1"], servers["web2"], servers["old"]
        # The reseller container is no account; 2001 hit CPU and physical memory limits.
        self.assertEqual((web1["accounts"], web1["faulty"], web1["near_limit"]), (2, 2, 1))
        self.assertEqual((web1["local"], web1["stopped"], web1["newest"]), (True, False, F + 120))
        self.assertEqual(web1["faults"]["cpu"]["qex"], 3)
        self.assertEqual(web1["faults"]["ep"]["qex"], 4)
        # Averages over the server's two instants, added up: (400 + 50) / 2 / 100 cores.
        self.assertEqual(web1["usage"]["cpu"]["qex"], 2.25)
        self.assertEqual(web1["limits"]["cpu"]["qex"], 2.0)  # 2002 has no limit: it adds nothing
        self.assertEqual(web1["usage"]["pmem"]["qex"], 20 * 4096.0)
        self.assertEqual(sorted(k for k in web1["usage"] if k != "__keys__"), ["cpu", "io", "pmem"])
        self.assertEqual((web2["accounts"], web2["faulty"], web2["local"]), (2, 1, False))
        self.assertEqual(web2["usage"]["io"]["qex"], 6000.0)
        self.assertEqual((old["accounts"], old["stopped"], old["newest"]), (0, True, F - 3 * 3600))
        # The heaviest first across servers; only this host's accounts are named.
        self.assertEqual([(u["server"], u["id"]) for u in doc["users"]],
                         [("web2", 2001), ("web1", 2001), ("web1", 2002), ("web2", 3005)])
        self.assertEqual([u["username"] for u in doc["users"]], ["N/A", "alice", "bob", "N/A"])
        self.assertKeys(doc["users"][0],
                        ["domain", "faults", "id", "limits", "reseller", "server", "usage", "username"])

    def test_each_account_has_its_own_servers_summary_figures(self):
        fleet = self.box.run("-j", *FLEET, "--limit", "0", "--show", "all").doc
        self.assertEqual(len(fleet["users"]), 4)
        for server in ("web1", "web2"):
            summary = {u["id"]: u for u in self.box.run("-j", *TEN_MINUTES, "--server_id", server, "--show", "all").doc["users"]}
            for record in (u for u in fleet["users"] if u["server"] == server):
                with self.subTest(server=server, id=record["id"]):
                    mine = without_server(record)
                    theirs = without_server(summary[record["id"]])
                    for key in ("usage", "limits", "faults"):
                        # The summary adds the MySQL figures where brell is configured; not here.
                        self.assertEqual(mine[key], theirs[key])

    def test_the_limit_and_the_filters(self):
        cases = [
            (["--limit", "1"], [("web2", 2001)], {"web1": 2, "web2": 2}),
            # --by-fault orders by the faults it counts.
            (["--by-fault", "any"], [("web1", 2002), ("web1", 2001), ("web2", 3005)], {"web1": 2, "web2": 1}),
            (["--by-usage", "cpu", "--percentage", "80"], [("web2", 2001), ("web1", 2001)], {"web1": 1, "web2": 1}),
            (["--order-by", "iops_faults", "--limit", "2"], [("web2", 3005), ("web1", 2001)], {"web1": 2, "web2": 2}),
        ]
        for args, top, counts in cases:
            with self.subTest(args=args):
                doc = self.box.run("-j", *FLEET, *args).doc
                self.assertEqual([(u["server"], u["id"]) for u in doc["users"]], top)
                self.assertEqual({s["server"]: s["accounts"] for s in doc["servers"] if s["server"] != "old"}, counts)

    def test_only_root_on_the_host(self):
        for kw in ({"user": NOBODY}, {"container_root": True}):
            with self.subTest(**kw):
                r = self.box.run("-j", *FLEET, **kw)
                self.assertEqual((r.code, r.doc["result"]), (0, "Permission denied"))
                r = self.box.run(*FLEET, **kw)
                self.assertEqual((r.code, r.stdout, r.stderr), (1, "", "tessaro-statistics: Permission denied\n"))
        self.assertEqual(self.box.calls(), [])

    def test_what_a_fleet_cannot_show(self):
        cases = [
            (["--format", "svg"], "--format svg draws the history of one account, not a report of every server"),
            (["--order-by", "mysql_cpu"], "--all-servers reads the QEX figures of every server"),
            (["--by-usage", "mysql_io"], "--all-servers reads the QEX figures of every server"),
            (["--show", "mysql"], "--show names none of them"),
            (["--id", "2001"], "--all-servers cannot be used with --id"),
            (["--server_id", "web2"], "--all-servers cannot be used with --server_id"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = self.box.run(*FLEET, *args)
                self.assertEqual((r.code, r.stdout), (2, ""))
                self.assertIn(text, r.stderr)

    def test_every_format(self):
        table = self.box.run(*FLEET, "--show", "cpu,io", terminal=(200, 40)).stdout.decode()
        self.assertIn("all servers, SQLite", table)
        self.assertIn("   8m ago", table)
        self.assertIn("3h10m ago, stopped", table)
        self.assertIn("3 servers\n1 stopped (no sample for 10m)\n", table)
        self.assertIn("Accounts across servers", table)
        self.assertIn("\n4 accounts\n", table)
        rows = list(csv.DictReader(io.StringIO(self.box.run(*FLEET, "--format", "csv").stdout, newline="")))
        self.assertEqual([(r["kind"], r["server"], r["id"]) for r in rows],
                         [("server", "old", ""), ("server", "web1", ""), ("server", "web2", ""),
                          ("account", "web2", "2001"), ("account", "web1", "2001"), ("account", "web1", "2002"),
                          ("account", "web2", "3005")])
        self.assertEqual(rows[1]["cpu_usage"], "2.25")
        self.assertEqual(rows[4]["username"], "alice")
        tsv = self.box.run(*FLEET, "--format", "tsv").stdout.splitlines()
        self.assertEqual(len(tsv), 8)
        # promtool has checked the text (the harness does for every run); the figures are the JSON's.
        text = self.box.run(*FLEET, "--format", "prometheus", "--show", "cpu").stdout
        samples, _ = other_formats.parse_prometheus(text)
        self.assertEqual(samples[("tessaro_server_cpu_cores", frozenset({"server": "web1"}.items()))], 2.25)
        self.assertEqual(samples[("tessaro_server_collector_stopped", frozenset({"server": "old"}.items()))], 1)
        # An account is its server's and its id; its names are on its info series.
        self.assertEqual(samples[("tessaro_account_cpu_cores", frozenset({"server": "web1", "id": "2001"}.items()))],
                         2.0)
        self.assertEqual(samples[("tessaro_account_info", frozenset(
            {"server": "web1", "id": "2001", "username": "alice", "reseller": "N/A", "domain": "N/A"}.items()))], 1)
