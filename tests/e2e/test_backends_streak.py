"""--streak through the real binary: the same streaks across the raw/hourly boundary on SQLite,
MariaDB and PostgreSQL (an hourly row stamped at midnight stands for the hour before it), the
streak in every format, and the check's status for a sustained limit."""
import csv
import io

from harness import Fixture, qex_row, strip_order
from other_formats import parse_prometheus
from test_backends import BackendCase

D = 1709251200  # 2024-03-01 00:00:00 UTC
DAY = 86400
DAYS = ["--from", "2024-03-01", "--to", "2024-03-04"]
WINDOW = [*DAYS, "--time-unit", "1d"]


def across_the_boundary(s):
    """Three days: hourly rows for the first two (with instant rows), raw rows on the third."""
    f = Fixture()
    for h in range(2, 48):
        f.hourly(qex_row(0, D + 3600 * h - 1, s, time=60))
    f.hourly(
        # Day 0: the hour stamped at midnight of day 1 stands for 23:00:01 .. 00:00:00 of day 0.
        qex_row(2001, D + DAY, s, cpu_fault=1, time=60),
        qex_row(2002, D + 7199, s, mep_fault=2, time=60),
        # Day 1.
        qex_row(2001, D + DAY + 7199, s, cpu_fault=3, time=60),
        qex_row(2002, D + DAY + 36000 - 1, s, time=60),
    )
    f.raw(
        qex_row(0, D + 2 * DAY + 600, s), qex_row(0, D + 2 * DAY + 660, s),
        # Inside the hourly span a raw row is never read.
        qex_row(2002, D + DAY + 100, s, mep_fault=50),
        # Day 2: after the span.
        qex_row(2001, D + 2 * DAY + 600, s, cpu_fault=1, cpu=50, cpu_limit=100),
        qex_row(2002, D + 2 * DAY + 600, s, cpu=95, cpu_limit=100),
        qex_row(2002, D + 2 * DAY + 660, s, cpu=95, cpu_limit=100),
    )
    return f


class Streak(BackendCase):
    def test_the_same_streaks_on_every_backend(self):
        self.load_everywhere(across_the_boundary(self.server_id))
        docs = self.documents(*WINDOW, "--streak", "2/3", "--show", "cpu,ep")
        self.assertSame(docs)
        users = self.box.run("-j", *WINDOW, "--streak", "1/3", "--show", "cpu").doc["users"]
        self.assertEqual({u["id"]: strip_order(u["streak"]) for u in users},
                         {2001: {"buckets": 3, "first": D, "last": D + 2 * DAY},
                          2002: {"buckets": 1, "first": D, "last": D}})
        # At least 2 faults in a bucket: 2001's day 1 (3) and 2002's day 0 (2).
        self.assertSame(self.documents(*WINDOW, "--streak", "1/3", "--threshold", "2"))

    def test_in_every_format(self):
        self.box.database(across_the_boundary("localhost"))
        args = [*WINDOW, "--streak", "2/3", "--show", "cpu"]
        doc = self.box.run("-j", *args).doc
        self.assertEqual([(u["id"], u["streak"]["buckets"]) for u in doc["users"]], [(2001, 3)])
        table = self.box.run(*args, "--color", "never", env={"COLUMNS": "200"}).stdout
        self.assertRegex(table, r"STREAK 2/3 of 1d")
        self.assertRegex(table, r"2001 +alice .* 3 +2024-03-01 +2024-03-03 ")
        rows = list(csv.DictReader(io.StringIO(self.box.run("--format", "csv", *args).stdout)))
        self.assertEqual([(r["id"], r["streak_buckets"], r["streak_first_iso"], r["streak_last"]) for r in rows],
                         [("2001", "3", "2024-03-01T00:00:00+00:00", str(D + 2 * DAY))])
        samples, _ = parse_prometheus(self.box.run("--format", "prometheus", *args).stdout)
        self.assertEqual(samples[("tessaro_account_streak_buckets", frozenset({"id": "2001"}.items()))], 3)
        self.assertEqual(samples[("tessaro_account_streak_last_bucket_timestamp_seconds",
                                  frozenset({"id": "2001"}.items()))], D + 2 * DAY)
        # The check counts buckets: a fault streak is CRITICAL; stale data would be UNKNOWN.
        r = self.box.run("--check", *args, "--max-age", "100000d")
        self.assertEqual(r.code, 2, r.stdout)
        self.assertIn("TESSARO CRITICAL - 1 critical, 0 warning of 1 accounts that faulted in at least 2 of the last "
                      "3 buckets of 1d: alice 3 of 3 (2024-03-01 00:00 +00:00 to 2024-03-03 00:00 +00:00) |",
                      r.stdout)
        self.assertEqual(self.box.run("--check", *args, "--critical", "@4:", "--max-age", "100000d").code, 0)
        # Near a limit in one bucket: a usage streak is a WARNING.
        r = self.box.run("--check", *WINDOW, "--streak", "1/3", "--by-usage", "cpu", "--max-age", "100000d")
        self.assertEqual(r.code, 1, r.stdout)

    def test_what_it_refuses(self):
        self.box.database(across_the_boundary("localhost"))
        for args, text in (([*WINDOW, "--streak", "3/7"], "--streak 3/7: the window reaches only 3 buckets of 1d"),
                           ([*DAYS, "--time-unit", "10m", "--streak", "1/12"], "needs a --time-unit of whole hours"),
                           ([*WINDOW, "--streak", "2/1"], "Invalid --streak value: 2/1 (K is at most N)")):
            with self.subTest(args=args):
                r = self.box.run("--format", "csv", *args)
                self.assertEqual((r.code, r.stdout), (1, ""))
                self.assertIn(text, r.stderr)
        r = self.box.run(*WINDOW, "--streak", "1/3", "--id", "2001")
        self.assertEqual(r.code, 2)
        self.assertIn("--streak reports accounts, not a history: leave out --id", r.stderr)
