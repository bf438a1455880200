"""The reports for people (table, CSV, TSV, chart) show what the data say, where the panels' JSON
keeps its contract: a history is one row per bucket in time order with brell samples folded into
the bucket they fall in, hourly rows are an hour wide, --limit is N accounts with their own
figures and a true count, wrong words are errors, times type back, a failing helper warns."""
import csv
import io
import math
import os
import xml.etree.ElementTree as ET

from harness import Case, Fixture, brell_row, qex_row
from scenarios import F, HOUR, RESELLER_CONTAINER, one_hour

PANEL = "/usr/share/qex-stats3/scripts/qexstats-morvo-helper"
BRELL_HELPER = "/usr/share/qex-stats3/scripts/qexstats-brell-helper"
BRELL_CONFIG = "/etc/container/mysql-brell.xml"
SVG_NS = "{http://www.w3.org/2000/svg}"
THREE = ["--from", "2024-03-01 10:00", "--to", "2024-03-01 13:00"]
HOUR_2 = F + 3600  # the hour 11:00 .. 12:00 is read from the hourly aggregate


def sample_cpu(minute):
    """The brell CPU of the sample in minute `minute` of the three hours: multiples of 0.25 add exactly."""
    return (minute % 8) * 0.25 + 1


def three_hours():
    """Account 2001 at every minute of three hours, the middle one aggregated (its raw rows are
    skipped), with a brell sample in every minute, every tenth restricted."""
    raw, hourly, brell = [], [], []
    for minute in range(180):
        t = F + 60 * minute
        if not HOUR_2 <= t < HOUR_2 + 3600:
            raw += [qex_row(0, t), qex_row(2001, t, cpu=100 + minute % 7, cpu_limit=400, cpu_fault=int(minute % 9 == 0))]
        else:
            raw += [qex_row(0, t), qex_row(2001, t, cpu=99999, cpu_limit=400)]  # the hourly row stands for it
        brell.append(brell_row(2001, t + 30, sum_cpu=sample_cpu(minute), sum_read=0.5, sum_write=0.25,
                               limit_cpu_on_period_end=100 + minute, limit_read_on_period_end=1,
                               limit_write_on_period_end=1, cause_of_restrict=int(minute % 10 == 0)))
    hourly += [qex_row(2001, HOUR_2 + 3599, cpu=250, cpu_limit=400, cpu_fault=5, time=60),
               qex_row(0, HOUR_2 + 3599, time=60)]
    return Fixture().raw(*raw).hourly(*hourly).brell(*brell)


def round1(value):
    """Half away from zero to one decimal, as the report rounds MySQL CPU."""
    return math.floor(value * 10 + 0.5) / 10


def rows_of(text, fmt="csv"):
    if fmt == "csv":
        return list(csv.DictReader(io.StringIO(text, newline="")))
    return list(csv.DictReader(io.StringIO(text, newline=""), delimiter="\t", quoting=csv.QUOTE_NONE))


class History(Case):
    def setUp(self):
        super().setUp()
        self.box.database(three_hours())
        self.box.write(BRELL_CONFIG, "<brell/>\n")
        self.box.add_user("alice", 2001)

    def csv(self, *args):
        r = self.box.run("--format", "csv", "--id", "2001", "--show", "cpu,mysql", *THREE, *args)
        self.assertEqual((r.code, r.stderr), (0, ""))
        return rows_of(r.stdout)

    def test_one_row_per_bucket_in_time_order_with_every_sample_folded_in(self):
        rows = self.csv("--time-unit", "1m")
        starts = [int(r["from"]) for r in rows]
        self.assertEqual(starts, sorted(set(starts)), "in time order, each bucket once")
        self.assertEqual(len(rows), 60 + 1 + 60)
        self.assertEqual(sum(int(r["mysql_samples"]) for r in rows), 180, "every sample in one bucket")
        self.assertTrue(all(int(r["to"]) == int(r["from"]) + 60 for r in rows if int(r["from"]) != HOUR_2))
        minute = rows[7]
        self.assertEqual((minute["from"], minute["mysql_cpu_usage"], minute["mysql_cpu_limit"]),
                         (str(F + 420), str(round1(sample_cpu(7))), "107"))
        self.assertEqual((minute["id"], minute["username"]), ("2001", "alice"))
        # The aggregated hour: one row an hour wide, its samples' mean, its latest sample's limit.
        hour = rows[60]
        self.assertEqual((int(hour["from"]), int(hour["to"])), (HOUR_2, HOUR_2 + 3600))
        self.assertEqual((hour["cpu_usage"], hour["cpu_faults"]), ("2.5", "5"))
        mean = sum(sample_cpu(m) for m in range(60, 120)) / 60
        self.assertEqual((float(hour["mysql_cpu_usage"]), hour["mysql_samples"], hour["mysql_restricted"]),
                         (round1(mean), "60", "6"))
        self.assertEqual(hour["mysql_cpu_limit"], str(100 + 119))
        self.assertEqual(int(hour["mysql_io_usage"]), int(0.75 * 1048576))

    def test_an_hourly_span_at_one_minute_thirty_minutes_and_two_hours(self):
        # (width, the buckets' bounds from the start, the samples in each)
        cases = [
            ("30m", [(0, 1800), (1800, 3600), (3600, 7200), (7200, 9000), (9000, 10800)], [30, 30, 60, 30, 30]),
            ("2h", [(0, 7200), (7200, 14400)], [120, 60]),
        ]
        for width, bounds, samples in cases:
            with self.subTest(width=width):
                rows = self.csv("--time-unit", width)
                self.assertEqual([(int(r["from"]) - F, int(r["to"]) - F) for r in rows], bounds)
                self.assertEqual([int(r["mysql_samples"]) for r in rows], samples)
        # The JSON keeps its contract: at 1m the hourly row is a minute bucket at 11:59.
        doc = self.box.run("-j", "--id", "2001", "--show", "cpu", *THREE, "--time-unit", "1m").doc
        self.assertIn(HOUR_2 + 3540, [b["from"] for b in doc["user"]])
        self.assertNotIn(HOUR_2, [b["from"] for b in doc["user"]])

    def test_the_table_says_where_the_rows_are_hours(self):
        r = self.box.run("--id", "2001", "--show", "cpu,mysql", *THREE, "--time-unit", "30m")
        self.assertEqual(r.code, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertIn("Hourly aggregates from 2024-03-01 11:00 +00:00 to 2024-03-01 12:00 +00:00: one row per hour "
                      "there, finer buckets cannot be filled", r.stdout)
        times = [line[14:19] for line in lines if line[14:17] in ("10:", "11:", "12:")]
        self.assertEqual(times, ["10:00", "10:30", "11:00", "12:00", "12:30"])
        self.assertEqual(lines[-1], "5 buckets")

    def test_the_chart_draws_a_step_per_bucket_and_its_labels_in_the_page(self):
        r = self.box.run("--format", "svg", "--id", "2001", "--show", "cpu,mysql", *THREE, binary=True)
        self.assertEqual(r.code, 0, r.stderr)
        root = ET.fromstring(r.stdout)
        panels = {g.get("data-figure"): g for g in root.iter(SVG_NS + "g") if g.get("data-figure")}
        # Without --time-unit, 3 hours at 1m give every bucket more than two pixel columns.
        self.assertEqual(root.get("data-bucket-width"), "60")
        self.assertEqual(panels["cpu"].get("data-buckets"), "121")
        self.assertEqual(panels["mysql_cpu"].get("data-buckets"), "121")
        self.assertIn("hourly aggregates from 2024-03-01 11:00 +00:00 to 2024-03-01 12:00 +00:00",
                      r.stdout.decode())
        # A window that ends at local midnight: the last tick's labels stay inside the page.
        r = self.box.run("--format", "svg", "--id", "2001", "--show", "cpu", "--from", "2024-02-29 13:00", "--to",
                         "2024-03-01", binary=True)
        root = ET.fromstring(r.stdout)
        width = float(root.get("width"))
        for text in root.iter(SVG_NS + "text"):
            if text.get("class") == "x":
                half = len(text.text) * 3.5
                self.assertLessEqual(float(text.get("x")) + half, width, text.text)
                self.assertGreaterEqual(float(text.get("x")) - half, 0, text.text)


class Limit(Case):
    """Twelve accounts by CPU, two reseller containers among the busiest, two accounts that brell
    alone knows in the window."""

    def setUp(self):
        super().setUp()
        rows = [qex_row(0, F + 60)]
        for i in range(12):
            rows.append(qex_row(3001 + i, F + 60, cpu=1000 - 10 * i, cpu_limit=2000, mep=i, mep_limit=20))
        rows += [qex_row(RESELLER_CONTAINER, F + 60, cpu=5000, cpu_limit=8000),
                 qex_row(1000000600, F + 60, cpu=4000, cpu_limit=8000)]
        self.box.database(Fixture().raw(*rows).brell(
            brell_row(3001, F + 60, sum_cpu=10), brell_row(3011, F + 60, sum_cpu=20),
            brell_row(4001, F + 70, sum_cpu=30), brell_row(4002, F + 80, sum_cpu=40)))
        self.box.write(BRELL_CONFIG, "<brell/>\n")

    def test_n_accounts_with_their_own_figures_and_a_true_count(self):
        r = self.box.run("--format", "csv", "--limit", "5", "--show", "cpu,mysql", *HOUR)
        rows = rows_of(r.stdout)
        accounts = [x for x in rows if x["kind"] == "account"]
        resellers = [x for x in rows if x["kind"] == "reseller"]
        self.assertEqual([a["id"] for a in accounts], ["3001", "3002", "3003", "3004", "3005"])
        self.assertEqual([x["id"] for x in resellers], [str(RESELLER_CONTAINER), "1000000600"])
        # The JSON's one limit takes the two containers too, and the brell-only accounts after the
        # cut show zeros.
        doc = self.box.run("-j", "--limit", "5", "--show", "cpu,mysql", *HOUR).doc
        self.assertEqual([u["id"] for u in doc["users"]], [3001, 3002, 3003, 3011, 4001])
        self.assertEqual(doc["users"][3]["usage"]["cpu"]["qex"], 0.0)  # 3011's false zero
        self.assertEqual(len(doc["resellers"]), 2)
        table = self.box.run("--limit", "5", "--show", "cpu,mysql", *HOUR).stdout
        self.assertIn("\n5 of 14 accounts (--limit 5)\n", table)
        self.assertIn("\n2 resellers\n", table)
        self.assertIn("\n1 of 2 resellers (--limit 1)\n", self.box.run("--limit", "1", *HOUR).stdout)
        # An account past the cut keeps its own figures when it is shown.
        rows = rows_of(self.box.run("--format", "csv", "--limit", "12", "--show", "cpu,mysql", *HOUR).stdout)
        eleven = [x for x in rows if x["id"] == "3011"][0]
        self.assertEqual((eleven["cpu_usage"], eleven["mysql_cpu_usage"]), ("9.0", "20.0"))

    def test_brell_order_is_the_windows_mysql_figure_and_brell_only_accounts_are_blank(self):
        rows = rows_of(self.box.run("--format", "csv", "--order-by", "mysql_cpu", "--limit", "3", "--show", "cpu,mysql",
                                    *HOUR).stdout)
        accounts = [x for x in rows if x["kind"] == "account"]
        self.assertEqual([a["id"] for a in accounts], ["4002", "4001", "3011"])
        self.assertEqual([accounts[0][k] for k in ("cpu_usage", "cpu_limit", "cpu_faults")], ["", "", ""])
        table = self.box.run("--order-by", "mysql_cpu", "--limit", "3", "--show", "cpu,mysql", *HOUR).stdout
        line = [x for x in table.splitlines() if " 4002 " in x][0]
        self.assertNotIn(" 0.00 ", line)


class Words(Case):
    def setUp(self):
        super().setUp()
        self.box.database(one_hour())

    def test_a_word_that_names_no_column_is_a_usage_error(self):
        for fmt in ("table", "csv", "tsv", "prometheus"):
            with self.subTest(fmt=fmt):
                r = self.box.run("--format", fmt, "--show", "cpu,memory", *HOUR)
                self.assertEqual((r.code, r.stdout), (2, ""))
                self.assertTrue(r.stderr.startswith('"memory" is an invalid --show; must be one of: cpu, io, iops, ep, '
                                                    "nproc, pmem, vmem, mysql, all\n"), r.stderr)
        doc = self.box.run("-j", "--show", "cpu,memory", *HOUR).doc  # the contract: a column of zeros
        self.assertEqual(doc["users"][0]["usage"]["memory"]["qex"], 0.0)
        self.assertEqual(self.box.run("--format", "CSV", "--show", "all,cpu", *HOUR).code, 0)

    def test_a_reseller_the_panel_does_not_know(self):
        r = self.box.run("--for-reseller", "nobody-here", *HOUR)
        self.assertEqual((r.code, r.stdout, r.stderr), (1, "", "tessaro-statistics: no reseller named `nobody-here`\n"))
        self.assertEqual(self.box.run("-j", "--for-reseller", "nobody-here", *HOUR).doc["users"], [])


class Times(Case):
    def setUp(self):
        super().setUp()
        self.box.database(Fixture())

    def window(self, *args, tz):
        r = self.box.run(*args, "--show", "cpu", tz=tz)
        self.assertEqual(r.code, 0, r.stderr)
        return r.stdout.splitlines()[0]

    def test_the_forms_the_table_writes_type_back(self):
        cases = [
            ("America/New_York", ["--from", "2026-11-01 01:30 -04:00", "--to", "2026-11-01 01:30 -05:00"],
             "Window 2026-11-01 01:30 -04:00 to 2026-11-01 01:30 -05:00 (1h)"),
            ("America/New_York", ["--from", "2026-03-08T01:30", "--to", "2026-03-08T03:30:00"],
             "Window 2026-03-08 01:30 -05:00 to 2026-03-08 03:30 -04:00 (1h)"),
            ("America/New_York", ["--from", "@1773000000", "--to", "2026-03-08T21:00Z"],
             "Window 2026-03-08 16:00 -04:00 to 2026-03-08 17:00 -04:00 (1h)"),
            ("Australia/Lord_Howe", ["--from", "2026-10-04 01:45", "--to", "2026-10-04 02:30"],
             "Window 2026-10-04 01:45 +10:30 to 2026-10-04 02:30 +11:00 (15m)"),
            ("Australia/Lord_Howe", ["--from", "2026-04-05 01:45 +11:00", "--to", "2026-04-05T01:45+1030"],
             "Window 2026-04-05 01:45 +11:00 to 2026-04-05 01:45 +10:30 (30m)"),
        ]
        for tz, args, line in cases:
            with self.subTest(tz=tz, args=args):
                text = self.window(*args, tz=tz)
                self.assertTrue(text.startswith(line), text)

    def test_skipped_and_repeated_local_times_say_how_to_give_them(self):
        cases = [
            ("America/New_York", "2026-03-08 02:30", "does not exist in America/New_York (the clocks skip it); give "
                                                     "the offset, for example '2026-03-08 02:30 -05:00'"),
            ("America/New_York", "2026-11-01 01:30", "occurs twice in America/New_York (the clocks go back); give the "
                                                     "offset: '2026-11-01 01:30 -04:00' for the first, "
                                                     "'2026-11-01 01:30 -05:00' for the second"),
            ("Australia/Lord_Howe", "2026-10-04 02:15", "does not exist in Australia/Lord_Howe"),
            ("Australia/Lord_Howe", "2026-04-05 01:45", "occurs twice in Australia/Lord_Howe"),
        ]
        for tz, text, message in cases:
            with self.subTest(tz=tz, text=text):
                r = self.box.run("--format", "csv", "--from", text, tz=tz)
                self.assertEqual((r.code, r.stdout), (1, ""))
                self.assertIn(f"tessaro-statistics: --from {text}: that local time {message}", r.stderr)
                # The contract's message and result stay what they were.
                self.assertEqual(self.box.run("-j", "--from", text, tz=tz).doc["result"], "Ambiguous local time")
        self.assertEqual(self.box.run("-j", "--from", "2026-03-08T01:30").doc["result"],
                         "Cannot parse datetime: 2026-03-08T01:30. Expected YYYY-MM-DD [HH:MM]")


class Helpers(Case):
    """A helper that fails or answers garbage is one warning line; the run goes on."""

    def setUp(self):
        super().setUp()
        self.box.database(one_hour())
        self.box.write(BRELL_CONFIG, "<brell/>\n")
        self.box.add_user("bob", 2002)  # an account without samples, whose MySQL limits the brell helper gives

    def test_each_failure_warns_once_and_says_what_the_report_shows_instead(self):
        cases = [
            (PANEL, "echo 'not json'\n", "warning: the panel helper (user-info-sys) failed: failed to parse "
                                         "user-info-sys JSON: ",
             "domains and resellers show N/A, names come from the account database"),
            (PANEL, "echo oops >&2; exit 3\n", "warning: the panel helper (admins) failed: ",
             "administrators' accounts are shown too"),
            (BRELL_HELPER, "printf '\\033[2J[1,2'\n", "warning: the brell helper (limits) failed: failed to parse "
                                                     "brell-helper JSON: ", "the MySQL limits of accounts without "
                                                                            "samples are blank"),
        ]
        for path, script, start, instead in cases:
            with self.subTest(path=path, script=script):
                self.box.script(path, script)
                r = self.box.run("--format", "csv", *HOUR)
                self.assertEqual(r.code, 0, r.stderr)
                self.assertTrue(rows_of(r.stdout))
                lines = [x for x in r.stderr.splitlines() if start in x]
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertTrue(lines[0].startswith("tessaro-statistics: " + start), lines[0])
                self.assertTrue(lines[0].endswith(instead), lines[0])
                self.assertNotIn("\x1b", r.stderr)  # the helper's own bytes escaped
                self.assertEqual(self.box.run("-j", *HOUR).stderr, "")  # the JSON run prints nothing beside
                os.remove(self.box.host_path(path))
        # A helper that is not installed is no failure.
        r = self.box.run("--format", "csv", *HOUR)
        self.assertEqual((r.code, r.stderr), (0, ""))


class Terminal(Case):
    def setUp(self):
        super().setUp()
        self.box.database(one_hour())
        self.box.script(PANEL, "case \"$1\" in user-info-sys) printf '%s\\n' '{\"users\": [{\"uid\": 2001, "
                               "\"username\": \"al\\\\x1b[31m\", \"email\": \"\", \"locale\": \"\", "
                               "\"display_name\": \"\", \"domain\": \"d\", \"reseller\": \"\\u65e5\\u672c\"}], "
                               "\"unresolved\": []}' ;; *) echo '[]' ;; esac\n")

    def test_a_backslash_an_ascii_locale_a_dumb_terminal_and_a_width_in_a_pipe(self):
        r = self.box.run(*HOUR, "--show", "cpu")
        self.assertIn(" al\\\\x1b[31m ", r.stdout)  # the name's own backslash is doubled: no escape forged
        ascii_only = self.box.run(*HOUR, "--show", "cpu", env={"LANG": "C"}).stdout
        self.assertTrue(ascii_only.isascii(), ascii_only)
        self.assertIn("\\u65e5\\u672c", ascii_only)
        self.assertIn("\u65e5\u672c", r.stdout)
        dumb = self.box.run(*HOUR, terminal=(120, 40), env={"TERM": "dumb"}).stdout.decode()
        self.assertNotIn("\x1b[", dumb)
        self.assertIn("\x1b[31m", self.box.run(*HOUR, terminal=(120, 40), env={"TERM": "xterm"}).stdout.decode())
        narrow = self.box.run(*HOUR, "--width", "60").stdout
        self.assertIn("Left out to fit 60 columns", narrow)
        self.assertTrue(all(len(line) <= 60 for line in narrow.splitlines()), narrow)
        self.assertNotIn("\x1b", narrow)
        # Unlimited limits are "-", I/O in IEC units per second.
        wide = self.box.run(*HOUR, "--show", "cpu,io").stdout
        line = [x for x in wide.splitlines() if " 2002 " in x][0]
        self.assertIn(" - ", line)
        self.assertIn("KiB/s", [x for x in wide.splitlines() if " al" in x][0])
