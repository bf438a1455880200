"""QEX reports from a real SQLite file, with figures worked out by hand."""
import os

from harness import Case, Fixture, NOBODY, qex_row
from scenarios import F, HOUR, RESELLER_CONTAINER, THREE_HOURS, one_hour, with_hourly


def figures(record, part, column="cpu", source="qex"):
    return record[part][column][source]


class Summary(Case):
    def setUp(self):
        super().setUp()
        self.box.database(one_hour())
        self.box.add_user("alice", 2001)

    def test_averages_limits_faults_and_forms(self):
        doc = self.box.run("-j", "--show", "cpu,vmem,ep", *HOUR).doc
        self.assertEqual(doc["result"], "success")
        self.assertKeys(doc, ["result", "timestamp", "users", "resellers", "mySqlBrell"])
        users = doc["users"]
        self.assertEqual([u["id"] for u in users], [2001, 2002])
        alice, other = users
        self.assertKeys(alice, ["domain", "faults", "id", "limits", "reseller", "usage", "username"])
        self.assertEqual((alice["username"], alice["domain"], alice["reseller"]), ("alice", "N/A", "N/A"))
        self.assertEqual(other["username"], "N/A")
        # Averages divide by the two sampling instants; CPU is in hundredths; memory in pages.
        self.assertEqual(figures(alice, "usage"), 2.0)
        self.assertEqual(figures(alice, "limits"), 2.0)
        self.assertEqual(figures(alice, "faults"), 3)
        self.assertEqual(figures(alice, "usage", "vmem"), 20 * 4096.0)
        self.assertEqual(figures(alice, "limits", "vmem"), 20 * 4096.0)
        self.assertEqual(figures(other, "usage"), 0.25)
        self.assertEqual(figures(other, "limits"), 0.0)  # one zero limit makes the group's limit 0
        self.assertEqual(figures(other, "usage", "ep"), 1.5)
        self.assertEqual(figures(other, "faults", "ep"), 4)
        self.assertEqual(alice["usage"]["__keys__"], ["cpu", "ep", "vmem"])
        [reseller] = doc["resellers"]
        self.assertKeys(reseller, ["faults", "id", "limits", "name", "usage"])
        self.assertEqual((reseller["id"], reseller["name"]), (RESELLER_CONTAINER, "N/A"))
        self.assertEqual(figures(reseller, "usage"), 0.2)

    def test_filters_order_and_limit(self):
        cases = [
            (["--by-fault", "any"], [2002, 2001]),
            (["--by-fault", "cpu", "--threshold", "3"], [2001]),
            (["--by-fault", "cpu", "--threshold", "4"], []),
            (["--by-usage", "cpu"], [2001]),
            (["--by-usage", "CPU", "--percentage", "2001"], []),
            (["--order-by", "ep"], [2002, 2001]),
            (["--limit", "1"], [2001]),
            (["--limit", "0"], [2001, 2002]),
            (["--show", "cpu", "--by-usage", "mysql_cpu"], []),  # no brell configuration: no samples
        ]
        for args, ids in cases:
            with self.subTest(args=args):
                doc = self.box.run("-j", *HOUR, *args).doc
                self.assertEqual([u["id"] for u in doc["users"]], ids)

    def test_no_columns_runs_no_query(self):
        # A database without tables still succeeds when nothing is asked of it.
        self.box.database(Fixture(), "/var/qex/empty.db")
        os.remove(self.box.host_path("/var/qex/empty.db"))
        open(self.box.host_path("/var/qex/empty.db"), "wb").close()
        self.box.config("sqlite_db_path=/var/qex/empty.db\n")
        for show in (",", "mysql"):  # mysql alone needs brell configured, which it is not here
            doc = self.box.run("-j", "--show", show, *HOUR).doc
            self.assertEqual((doc["result"], doc["users"], doc["resellers"]), ("success", [], []))
        self.assertEqual(self.box.run("-j", *HOUR).doc["result"], "Failed to query QEX history")

    def test_unknown_column_and_mysql_without_brell(self):
        doc = self.box.run("-j", "--show", "disk,mysql", "--limit", "1", *HOUR).doc
        [user] = doc["users"]
        self.assertEqual(user["usage"], {"__keys__": ["disk"], "disk": {"__keys__": ["qex"], "qex": 0.0}})
        self.assertEqual(figures(user, "faults", "disk"), 0)

    def test_many_accounts_are_named_from_one_pass_over_the_account_database(self):
        rows = [qex_row(0, F + 60)] + [qex_row(3000 + i, F + 60, cpu=i) for i in range(40)]
        self.box.database(Fixture().raw(*rows), "/var/qex/many.db")
        self.box.config("sqlite_db_path=/var/qex/many.db\n")
        for i in range(0, 40, 2):
            self.box.add_user(f"user{i}", 3000 + i)
        self.box.add_user("second-entry-of-3000", 3000)  # the first entry of a uid names it
        doc = self.box.run("-j", "--show", "cpu", *HOUR).doc
        names = {u["id"]: u["username"] for u in doc["users"]}
        self.assertEqual(len(names), 40)
        self.assertEqual(names, {3000 + i: (f"user{i}" if i % 2 == 0 else "N/A") for i in range(40)})

    def test_readonly_database_for_an_ordinary_user(self):
        self.box.database(Fixture().raw(qex_row(NOBODY, F + 60, cpu=700)), "/var/qex/mine.db")
        self.box.config("sqlite_db_path=/var/qex/mine.db\n")
        os.chmod(self.box.host_path("/var/qex/mine.db"), 0o644)
        doc = self.box.run("-j", "--show", "cpu", *HOUR, user=NOBODY).doc
        self.assertEqual([(b["from"], b["to"], figures(b, "usage")) for b in doc["user"]], [(F + 60, F + 120, 7.0)])


class History(Case):
    def test_buckets_of_one_account(self):
        self.box.database(one_hour())
        doc = self.box.run("-j", "--id", "2001", "--show", "cpu", "--time-unit", "1m", *HOUR).doc
        self.assertKeys(doc, ["result", "timestamp", "user", "mySqlBrell"])
        buckets = [(b["from"], b["to"], figures(b, "usage"), figures(b, "faults")) for b in doc["user"]]
        self.assertEqual(buckets, [(F + 60, F + 120, 1.0, 1), (F + 120, F + 180, 3.0, 2)])
        self.assertKeys(doc["user"][0], ["faults", "from", "limits", "to", "usage"])
        limited = self.box.run("-j", "--id", "2001", "--show", "cpu", "--limit", "1", *HOUR).doc
        self.assertEqual([b["from"] for b in limited["user"]], [F + 120])  # the newest bucket is kept

    def test_dynamic_unit_groups_the_hour(self):
        self.box.database(one_hour())
        doc = self.box.run("-j", "--id", "2001", "--show", "cpu", "--time-unit", "dyn", *HOUR).doc
        self.assertEqual([(b["from"], b["to"]) for b in doc["user"]], [(F + 60, F + 120), (F + 120, F + 180)])
        doc = self.box.run("-j", "--id", "2001", "--show", "cpu", "--time-unit", "1h", *HOUR).doc
        self.assertEqual([(b["from"], figures(b, "usage")) for b in doc["user"]], [(F, 2.0)])


class AggregatedTable(Case):
    def test_long_windows_read_hourly_rows_for_whole_hours(self):
        self.box.database(with_hourly())
        doc = self.box.run("-j", "--show", "cpu", *THREE_HOURS).doc
        [user] = doc["users"]
        # (100 x 1 + 1000 x 60) / 2 raw instants, in hundredths; the raw row inside the span is skipped.
        self.assertEqual(figures(user, "usage"), 300.5)
        self.assertEqual(figures(user, "faults"), 2)
        # Per bucket an hourly row counts once, whatever its weight.
        hist = self.box.run("-j", "--id", "2001", "--show", "cpu", "--time-unit", "1h", *THREE_HOURS).doc
        self.assertEqual([(b["from"], figures(b, "usage")) for b in hist["user"]], [(F, 1.0), (F + 7200, 10.0)])
