"""--format prometheus and --format svg through the real binary: the readers' own tools accept
every output (harness.Result runs them), and the figures equal the JSON document's of the same run."""
import json
import time
import xml.etree.ElementTree as ET

from harness import Case, Fixture, NOBODY, qex_row
from other_formats import SVG_NS, parse_prometheus, prometheus_series, svg_matches_json, svg_panels, terminal_text
from scenarios import F, HOUR, RESELLER_CONTAINER, one_hour

PANEL = "/usr/share/qex-stats3/scripts/qexstats-morvo-helper"
BRELL_CONFIG = "/etc/container/mysql-brell.xml"
# Names as a panel may hand them over: quotes, backslashes, line breaks, control bytes (BEL, ESC,
# a C1 CSI), a right-to-left override, markup.
HOSTILE = 'al"ice\\n\n\t\x01\x07\x1b[31m\u009b\u202e<b>&amp;'
class Prometheus(Case):
    def setUp(self):
        super().setUp()
        self.box.database(one_hour())
        self.box.add_user("alice", 2001)
        self.box.add_user("bob", 2002)
        self.box.write(BRELL_CONFIG, "<brell/>\n")
        answer = {"users": [{"uid": 2001, "username": HOSTILE, "email": "", "locale": "", "display_name": "",
                             "reseller": 'res"\\1\x1b]0;x\x07', "domain": "d\u009bomain"}], "unresolved": []}
        self.box.write("/usr/share/qex-stats3/answer.json", json.dumps(answer))
        self.box.script(PANEL, 'case "$1" in admins) echo "[]" ;; *) cat /usr/share/qex-stats3/answer.json ;; esac\n')

    def both(self, *args, limit=None):
        text = self.box.run("--format", "prometheus", *args, *(["--limit", str(limit)] if limit else []))
        self.assertEqual((text.code, text.stderr), (0, ""))
        doc = self.box.run("-j", *args).doc
        if limit:
            # The text holds the first N accounts and the first N reseller containers of the whole
            # list, each with its own figures; the document's --limit cuts one list of both.
            doc["users"], doc["resellers"] = doc["users"][:limit], doc["resellers"][:limit]
        return parse_prometheus(text.stdout)[0], doc

    def test_every_figure_equals_the_documents(self):
        for args, limit in (([*HOUR], None), ([*HOUR, "--show", "cpu,pmem,io,ep"], None),
                            ([*HOUR, "--by-fault", "any"], None), ([*HOUR], 1),
                            ([*HOUR, "--order-by", "mysql_cpu"], None), ([*HOUR, "--show", "mysql"], None)):
            with self.subTest(args=args, limit=limit):
                samples, doc = self.both(*args, limit=limit)
                expected = prometheus_series(doc, no_qex={2004}, no_mysql={2002})  # 2004: brell alone; 2002: no sample
                expected[("tessaro_report_window_seconds", frozenset())] = 3600
                expected[("tessaro_report_window_end_timestamp_seconds", frozenset())] = F + 3600
                # Where the data end: the newest instant, whatever the window; its age at the run.
                expected[("tessaro_report_data_end_timestamp_seconds", frozenset())] = F + 120
                age = samples.pop(("tessaro_report_data_age_seconds", frozenset()))
                self.assertAlmostEqual(age, time.time() - (F + 120), delta=60)
                self.assertEqual(samples.keys(), expected.keys())
                for k, v in expected.items():
                    self.assertAlmostEqual(samples[k], v, places=9, msg=k)

    def test_names_in_every_label_drive_no_terminal(self):
        text = self.box.run("--format", "prometheus", *HOUR, "--show", "cpu")
        samples, _ = parse_prometheus(text.stdout)
        doc = self.box.run("-j", *HOUR, "--show", "cpu").doc
        alice = [u for u in doc["users"] if u["id"] == 2001][0]
        self.assertEqual((alice["username"], alice["domain"]), (HOSTILE, "d\u009bomain"))
        info = {"id": "2001", "username": terminal_text(HOSTILE), "reseller": terminal_text('res"\\1\x1b]0;x\x07'),
                "domain": "d\\x9bomain"}
        self.assertIn(("tessaro_account_info", frozenset(info.items())), samples)
        self.assertEqual(info["username"], 'al"ice\\\\n\\x0a\\x09\\x01\\x07\\x1b[31m\\x9b\\u202e<b>&amp;')
        for ch in text.stdout:
            self.assertFalse(ord(ch) < 0x20 and ch != "\n" or 0x7F <= ord(ch) < 0xA0, repr(ch))
        # Per account: its info, and per column average, limit and faults, labelled by id alone.
        self.assertEqual(len([k for k in samples if k[0].startswith("tessaro_account_")]), 4 * len(doc["users"]))
        self.assertIn(("tessaro_account_cpu_cores", frozenset({"id": "2001"}.items())), samples)
        self.assertIn(("tessaro_reseller_info", frozenset({"id": str(RESELLER_CONTAINER), "reseller": "N/A"}.items())),
                      samples)

    def test_only_summaries(self):
        for args, user in ((["--id", "2001"], None), ([], NOBODY)):
            with self.subTest(args=args, user=user):
                r = self.box.run("--format", "prometheus", *HOUR, *args, user=user)
                self.assertEqual((r.code, r.stdout), (2, ""))
                self.assertIn("--format prometheus writes a summary of accounts", r.stderr)
        r = self.box.run("--format", "prometheus", "--json")
        self.assertEqual((r.code, r.stdout), (2, ""))

    def test_errors_are_one_line_on_standard_error(self):
        self.box.config("sqlite_db_path=/var/qex/none.db\n")
        r = self.box.run("--format", "prometheus", *HOUR)
        self.assertEqual((r.code, r.stdout, r.stderr), (1, "", "tessaro-statistics: Failed to connect to database: /var/qex/none.db: unable to open database file "
                                                 "(No such file or directory)\n"))


class Chart(Case):
    def setUp(self):
        super().setUp()
        self.box.database(one_hour())
        self.box.add_user('<script>"al&ice\'\x1b[2J', 2001)

    def both(self, *args, **kwargs):
        svg = self.box.run("--format", "svg", *args, binary=True, **kwargs)
        self.assertEqual((svg.code, svg.stderr), (0, b""))
        return svg.stdout, self.box.run("-j", *args, **kwargs).doc

    def test_panels_hold_the_documents_figures(self):
        for show, columns in (("all", ["cpu", "ep", "vmem", "pmem", "nproc", "io", "iops"]),
                              ("io,cpu", ["io", "cpu"])):
            with self.subTest(show=show):
                svg, doc = self.both("--id", "2001", "--show", show, "--time-unit", "1m", *HOUR)
                panels = svg_matches_json(self, svg, doc, columns)
                self.assertEqual(panels["cpu"]["usage-max"], 3.0)  # the busier of the two minutes
                self.assertEqual(panels["cpu"]["faults"], 3)
        # A word that names no figure is no panel of zeros but a usage error.
        r = self.box.run("--format", "svg", "--id", "2001", "--show", "io,cpu,disk", *HOUR)
        self.assertEqual((r.code, r.stdout), (2, ""))
        self.assertIn('"disk" is an invalid --show', r.stderr)

    def test_mysql_panels_where_brell_figures_are_present(self):
        self.box.write(BRELL_CONFIG, "<brell/>\n")
        svg, doc = self.both("--id", "2001", "--show", "cpu,mysql", "--time-unit", "1m", *HOUR)
        panels = svg_matches_json(self, svg, doc, ["cpu"], mysql=True)
        self.assertEqual(panels["mysql_cpu"]["usage-max"], 12.3)

    def test_the_account_name_is_only_text(self):
        svg, _ = self.both("--id", "2001", "--show", "cpu", *HOUR)
        root = ET.fromstring(svg)
        self.assertEqual([e.tag for e in root.iter() if e.tag.endswith("script")], [])
        title = root.find(SVG_NS + "title").text
        # Shown as the table shows it: a control character as its escape, never acting.
        self.assertTrue(title.startswith('Account 2001 (<script>"al&ice\'\\x1b[2J): 2024-03-01 10:00 +00:00'), title)
        self.assertNotIn(b"<script", svg)

    def test_a_dst_change_is_named(self):
        # Berlin switches from +01:00 to +02:00 at 2024-03-31 01:00 UTC.
        change = 1711846800
        self.box.database(Fixture().raw(*[r for t in range(change - 7200, change + 7200, 600)
                                          for r in (qex_row(0, t), qex_row(2001, t, cpu=100 + (t - change) // 60,
                                                                             cpu_limit=300, cpu_fault=int(t == change)))]),
                          "/var/qex/berlin.db")
        self.box.config("sqlite_db_path=/var/qex/berlin.db\n")
        window = ["--from", "2024-03-31 00:00", "--to", "2024-03-31 05:00"]
        svg, doc = self.both("--id", "2001", "--show", "cpu", "--time-unit", "10m", *window, tz="Europe/Berlin")
        svg_matches_json(self, svg, doc, ["cpu"])
        text = svg.decode()
        self.assertIn("2024-03-31 00:00 +01:00 \u2013 2024-03-31 05:00 +02:00 (4h)", text)
        self.assertIn("local time, UTC+01:00; UTC+02:00 from 2024-03-31 03:00 +02:00", text)
        # Ticks at whole local hours: 03:00 comes one real hour after 01:00.
        ticks = [e.text for e in ET.fromstring(svg).iter(SVG_NS + "text") if e.get("class") == "x"]
        self.assertEqual(ticks[:4], ["00:00", "2024-03-31", "01:00", "03:00"])

    def test_only_one_accounts_history(self):
        r = self.box.run("--format", "svg", *HOUR)
        self.assertEqual((r.code, r.stdout), (2, ""))
        self.assertIn("--format svg draws the history of one account", r.stderr)
        # An ordinary user's report is always their own history: a chart, without --id.
        mine = self.box.run("--format", "svg", *HOUR, user=NOBODY, binary=True)
        self.assertEqual(mine.code, 0, mine.stderr)
        self.assertEqual(svg_panels(mine.stdout)[1]["cpu"]["buckets"], 0)

    def test_denials_and_errors_are_one_line_on_standard_error(self):
        r = self.box.run("--format", "svg", "--id", "2001", container_root=True)
        self.assertEqual((r.code, r.stdout, r.stderr), (1, "", "tessaro-statistics: Permission denied\n"))
        self.box.config("sqlite_db_path=/var/qex/none.db\n")
        r = self.box.run("--format", "svg", "--id", "2001")
        self.assertEqual((r.code, r.stdout, r.stderr), (1, "", "tessaro-statistics: Failed to connect to database: /var/qex/none.db: unable to open database file "
                                                 "(No such file or directory)\n"))
