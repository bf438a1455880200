"""Reports for people and for spreadsheets: the table on a real terminal (golden text in
tests/e2e/golden/, rewritten by TESSARO_REGENERATE_GOLDEN=1 after a deliberate change), outside
text that never reaches the terminal as control sequences, CSV and TSV read back with Python's csv
module and compared figure for figure with the JSON document of the same run, and how errors and
refusals reach each reader."""
import csv
import datetime
import io
import json
import os
import unicodedata

from harness import Case, Fixture, brell_row, qex_row, strip_order
from scenarios import F, HOUR, one_hour

PANEL = "/usr/share/qex-stats3/scripts/qexstats-morvo-helper"
BRELL = "/usr/share/qex-stats3/scripts/qexstats-brell-helper"
BRELL_CONFIG = "/etc/container/mysql-brell.xml"
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
WIDE = "\u65e5\u672c\u8a9e\u540d"  # four wide characters


def panel_answer(users):
    """A panel helper whose user-info answer names the given (uid, name, domain, reseller)."""
    info = json.dumps({"users": [{"uid": u, "username": n, "email": "", "locale": "", "display_name": "",
                                  "domain": d, "reseller": r} for u, n, d, r in users], "unresolved": []})
    quoted = info.replace("'", "'\\''")
    return f"case \"$1\" in user-info-sys) printf '%s\\n' '{quoted}' ;; *) echo '[]' ;; esac\n"


def cells(text):
    """The cells a line of text takes on a terminal."""
    return sum(0 if unicodedata.combining(c) or unicodedata.category(c) == "Cf"
               else 2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


class NamedReport(Case):
    """The one-hour fixture with brell configured, names from the panel and brell limits."""
    USERS = [(2001, "alice", "alice.example", "res1"), (2002, WIDE, "wide.example", "res1"), (500, "res1", "", "")]

    def setUp(self):
        super().setUp()
        self.box.database(one_hour())
        self.box.write(BRELL_CONFIG, "<brell/>\n")
        self.box.script(PANEL, panel_answer(self.USERS))
        self.box.script(BRELL, "echo '{\"alice\": {\"cpu\": 400, \"io\": 5}}'\n")


class Table(NamedReport):
    def golden(self, name, text):
        path = os.path.join(GOLDEN, name)
        if os.environ.get("TESSARO_REGENERATE_GOLDEN") == "1":
            os.makedirs(GOLDEN, exist_ok=True)
            with open(path, "wb") as f:
                f.write(text)
        with open(path, "rb") as f:
            self.assertEqual(text.decode(), f.read().decode())

    def test_golden_tables_on_a_narrow_and_a_wide_terminal(self):
        cases = [
            ("summary-80-colour.txt", [*HOUR], 80),
            ("summary-80.txt", [*HOUR, "--color", "never"], 80),
            ("summary-200-colour.txt", [*HOUR], 200),
            ("summary-200.txt", [*HOUR], 200, {"NO_COLOR": "1"}),
            ("history-100-colour.txt", ["--id", "2001", "--show", "cpu,mysql", *HOUR], 100),
        ]
        for name, args, columns, *env in cases:
            with self.subTest(name):
                r = self.box.run(*args, terminal=(columns, 40), env=env[0] if env else None)
                self.assertEqual(r.code, 0, r.stdout)
                self.golden(name, r.stdout)
                plain = r.stdout.decode()
                for code in ("\x1b[31m", "\x1b[33m", "\x1b[0m"):
                    plain = plain.replace(code, "")
                self.assertEqual("\x1b" in r.stdout.decode(), "colour" in name)
                for line in plain.splitlines():
                    self.assertLessEqual(cells(line), columns, line)

    def test_a_pipe_gets_every_column_and_no_colour(self):
        r = self.box.run(*HOUR)  # no --json, no --format: the table
        self.assertEqual((r.code, r.stderr), (0, ""))
        self.assertNotIn("\x1b", r.stdout)
        self.assertNotIn("Left out", r.stdout)
        for group in ("DOMAIN", "IOPS", "MySQL CPU", "MySQL IO"):
            self.assertIn(group, r.stdout)
        self.assertIn("\x1b[31m", self.box.run(*HOUR, "--color", "always").stdout)
        self.assertIn("!+ 2001 alice", r.stdout)  # the markers need no colour

    def test_the_terminal_size_then_columns(self):
        narrow = self.box.run(*HOUR, terminal=(0, 0), env={"COLUMNS": "60"}).stdout.decode()
        self.assertIn("Left out to fit 60 columns", narrow)
        self.assertIn("Left out to fit 80 columns", self.box.run(*HOUR, terminal=(0, 0)).stdout.decode())


class HostileNames(Case):
    NAMES = [
        ("esc\x1b]0;owned\x07\x1b[2J", "esc\\x1b]0;owned\\x07\\x1b[2J"),
        ("c1\u0085\u009b31m", "c1\\x85\\x9b31m"),
        ("rtl\u202eevil", "rtl\\u202eevil"),
        ("e\u0301t\u00e9", "e\u0301t\u00e9"),
        (WIDE, WIDE),
    ]

    def test_no_outside_text_acts_on_the_terminal(self):
        self.box.database(Fixture().raw(qex_row(0, F + 60), *(qex_row(3001 + i, F + 60, cpu=100 * (5 - i))
                                                                for i in range(len(self.NAMES)))))
        users = [(3001 + i, name, "d" + name, "r\x1b[0m") for i, (name, _) in enumerate(self.NAMES)]
        self.box.script(PANEL, panel_answer(users))
        # A column name of the command line that is not UTF-8 and holds an escape sequence is no
        # column: the usage error shows it escaped.
        refused = self.box.run(*HOUR, "--show", os.fsdecode(b"cpu,bad\xff\x1b[2J"))
        self.assertEqual(refused.code, 2)
        self.assertIn('"bad\ufffd\\x1b[2j" is an invalid --show', refused.stderr)  # lower-cased, escaped
        self.assertNotIn("\x1b", refused.stderr)
        r = self.box.run(*HOUR, "--show", "cpu", "--color", "never", terminal=(160, 40))
        text = r.stdout.decode("utf-8", errors="strict")
        self.assertEqual(r.code, 0, text)
        self.assertNotIn("\x1b", text)
        self.assertFalse(any(unicodedata.category(c) == "Cc" and c != "\n" for c in text), repr(text))
        lines = text.splitlines()
        header = next(i for i, line in enumerate(lines) if " avg " in line)
        accounts = lines[header + 1:header + 1 + len(self.NAMES)]
        for (_, shown), line in zip(self.NAMES, accounts):
            self.assertIn(shown if cells(shown) <= 20 else shown[:19] + "\u2026", line)  # the user column holds 20 cells
        # Every account line ends where the header does: names aligned by their display width.
        for line in accounts:
            self.assertEqual(cells(line), cells(lines[header]), line)


def read_rows(text, delimiter):
    if delimiter == ",":
        return list(csv.reader(io.StringIO(text, newline="")))
    return list(csv.reader(io.StringIO(text, newline=""), delimiter="\t", quoting=csv.QUOTE_NONE))


def is_integer_text(cell):
    return all(c.isdigit() or c == "-" for c in cell)


class Delimited(NamedReport):
    def output(self, *args):
        """Standard output exactly as written (CSV lines end in CR LF)."""
        r = self.box.run(*args, binary=True)
        self.assertEqual((r.code, r.stderr), (0, b""))
        return r.stdout.decode("utf-8", errors="strict")

    def compare(self, args, delimiter):
        fmt = "csv" if delimiter == "," else "tsv"
        doc = strip_order(self.box.run("-j", *args).doc)
        text = self.output("--format", fmt, *args)
        end = "\r\n" if fmt == "csv" else "\n"
        self.assertTrue(text.endswith(end) and text.count("\n") == text.count(end), repr(text[:200]))
        rows = read_rows(text, delimiter)
        header, data = rows[0], rows[1:]
        history = "user" in doc
        records = doc["user"] if history else doc["users"] + doc["resellers"]
        self.assertEqual(len(data), len(records))
        compared = 0
        for row, rec in zip(data, records):
            self.assertEqual(len(row), len(header))
            cell = dict(zip(header, row))
            if history:
                self.assertEqual((int(cell["from"]), int(cell["to"])), (rec["from"], rec["to"]))
                self.assertEqual((int(cell["id"]), cell["username"]), (int(args[args.index("--id") + 1]), "alice"))
            else:
                reseller = "name" in rec
                self.assertEqual((cell["kind"], int(cell["id"])), ("reseller" if reseller else "account", rec["id"]))
                self.assertEqual(cell["username"], rec["name"] if reseller else rec["username"])
                if not reseller:
                    self.assertEqual((cell["domain"], cell["reseller"]), (rec["domain"], rec["reseller"]))
            for end in ("from", "to"):
                stamp = datetime.datetime.fromisoformat(cell[end + "_iso"]).timestamp()
                self.assertEqual(stamp, int(cell[end]))
            # Every figure of the row is the document's, spelt as an integer exactly where the document has one;
            # where a source has nothing the row is empty and the document has its zero (the one way the two
            # differ for accounts and buckets whose samples agree).
            def figure_of(name):
                source, _, rest = name.partition("_") if name.startswith("mysql_") else ("qex", "", name)
                column, _, figure = rest.rpartition("_")
                return (source, column, figure) if figure in ("usage", "limit", "faults") else None

            # A record without QEX rows has all its QEX cells empty, never some of them.
            qex_cells = [text for name, text in cell.items() if (f := figure_of(name)) and f[0] == "qex"
                         and name != "any_faults"]
            no_qex_row = all(text == "" for text in qex_cells)
            for name, text in cell.items():
                if name == "any_faults" or not figure_of(name):
                    continue
                source, column, figure = figure_of(name)
                part = {"usage": "usage", "limit": "limits", "faults": "faults"}[figure]
                expected = rec.get(part, {}).get(column, {}).get(source)
                if text == "":
                    self.assertTrue(source != "qex" or no_qex_row, (name, "a QEX cell empty beside others"))
                    self.assertIn(expected, (None, 0), name)
                    continue
                self.assertEqual(float(text), expected, name)
                self.assertEqual(is_integer_text(text), isinstance(expected, int), (name, text))
                compared += 1
            # And every figure of the document is in the row (beside the zeros of a MySQL-only report).
            for part, figure in (("usage", "usage"), ("limits", "limit"), ("faults", "faults")):
                for column, sources in rec.get(part, {}).items():
                    for source in sources:
                        key = f"mysql_{column}_{figure}" if source == "mysql" else f"{column}_{figure}"
                        self.assertIn(key, cell)
        self.assertGreater(compared, 0)
        return rows

    def test_summary_figures_equal_the_json(self):
        for delimiter in (",", "\t"):
            with self.subTest(delimiter=delimiter):
                rows = self.compare([*HOUR], delimiter)
                self.assertEqual(rows[0][:9], ["kind", "id", "username", "domain", "reseller", "from", "from_iso",
                                               "to", "to_iso"])
                self.assertEqual([r[2] for r in rows[1:]], ["alice", WIDE, "N/A", "res1"])
                cell = {r[1]: dict(zip(rows[0], r)) for r in rows[1:]}
                # The faults of every resource together, and when the first and the last happened.
                self.assertEqual([cell["2001"][k] for k in ("any_faults", "first_fault", "last_fault")],
                                 ["3", str(F + 60), str(F + 120)])
                self.assertEqual([cell["2002"][k] for k in ("any_faults", "first_fault", "last_fault")],
                                 ["4", str(F + 60), str(F + 60)])
                self.assertEqual(cell["1000000500"]["first_fault"], "")
                self.assertEqual([cell[a]["mysql_samples"] for a in ("2001", "2002", "2004")], ["1", "0", "1"])
                # 2004 is known to brell alone: its container figures are empty, not 0.
                self.assertEqual([cell["2004"][k] for k in ("cpu_usage", "cpu_limit", "cpu_faults")], ["", "", ""])

    def test_history_folds_brell_samples_into_their_buckets(self):
        os.remove(self.box.host_path("/var/qex/qexstats2.db"))
        self.box.database(one_hour().brell(brell_row(2001, F + 90, sum_cpu=7.5, sum_read=0.5,
                                                     limit_cpu_on_period_end=50, cause_of_restrict=3)))
        self.box.add_user("alice", 2001)
        args = ["--id", "2001", "--show", "cpu,mysql", *HOUR]
        doc = strip_order(self.box.run("-j", *args).doc)
        # The document matches a sample only to a bucket that starts at its time.
        self.assertEqual([b["from"] for b in doc["user"]], [F + 60, F + 120, F + 90])
        for fmt, delimiter in (("csv", ","), ("tsv", "\t")):
            with self.subTest(fmt=fmt):
                rows = read_rows(self.output("--format", fmt, *args), delimiter)
                cells = [dict(zip(rows[0], r)) for r in rows[1:]]
                # One row per bucket in time order: the samples at 10:01 and 10:01:30 in the first.
                self.assertEqual([(c["from"], c["to"]) for c in cells],
                                 [(str(F + 60), str(F + 120)), (str(F + 120), str(F + 180))])
                first, second = cells
                self.assertEqual([first[k] for k in ("mysql_cpu_usage", "mysql_io_usage", "mysql_samples",
                                                     "mysql_restricted", "mysql_cpu_limit", "mysql_io_limit")],
                                 ["9.9", str(int((1.5 + 2.0 + 0.5) / 2 * 1048576)), "2", "1", "50", "0"])
                self.assertEqual((first["cpu_usage"], first["cpu_faults"]), ("1.0", "1"))  # the container's, as JSON
                self.assertEqual((second["mysql_cpu_usage"], second["mysql_samples"]), ("", "0"))
                self.assertEqual(second["mysql_cpu_limit"], "400")  # the brell helper's, without a sample

    def test_headers_are_stable_for_the_same_show(self):
        empty = self.output("--format", "csv", "--show", "cpu,mysql", "--period", "1m").split("\r\n")
        full = self.output("--format", "csv", "--show", "cpu,mysql", *HOUR).split("\r\n")
        self.assertEqual(empty[0], full[0])
        self.assertEqual(empty[1:], [""])
        os.remove(self.box.host_path(BRELL_CONFIG))  # brell not configured: the same names, empty figures
        plain = self.output("--format", "csv", "--show", "cpu,mysql", *HOUR).split("\r\n")
        self.assertEqual(plain[0], full[0])
        row = dict(zip(plain[0].split(","), plain[1].split(",")))
        self.assertEqual({k: v for k, v in row.items() if k.startswith("mysql_")},
                         {k: "" for k in row if k.startswith("mysql_")}, plain[1])

    def test_formula_guard(self):
        self.box.script(PANEL, panel_answer([(2001, "=HYPERLINK(\"http://x\",\"y\")", "+cmd", "@SUM(1)"),
                                             (2002, "-2", "\tdom", "plain")]))
        for fmt, delimiter in (("csv", ","), ("tsv", "\t")):
            with self.subTest(fmt=fmt):
                rows = read_rows(self.output("--format", fmt, "--show", "cpu", *HOUR), delimiter)
                alice, other = rows[1], rows[2]
                self.assertEqual(alice[2:5], ["'=HYPERLINK(\"http://x\",\"y\")", "'+cmd", "'@SUM(1)"])
                # CSV keeps a field on its row with a space; TSV escapes the tab as linear TSV does.
                self.assertEqual(other[2:5], ["'-2", " dom" if fmt == "csv" else "\\tdom", "plain"])
                self.assertEqual(other[9], "0.25")  # numbers stay numbers
                self.assertEqual(other[11], "0")


class Failures(Case):
    def test_errors_and_refusals_go_to_standard_error_in_the_other_formats(self):
        self.box.database(Fixture())
        # (arguments, how the run is made, the message, the JSON's where it differs)
        cases = [
            (["--period", "0m"], {}, "Invalid period: 0m", None),
            (["--by-fault", "mem"], {}, '"mem" is an invalid --by-fault; must be one of: any, cpu, io, iops, ep, '
                                         "nproc, pmem, vmem", None),
            ([], {"container_root": True}, "Permission denied", None),
            (["--for-reseller", "nobody-here", "--id", "7"], {}, "no reseller named `nobody-here`",
             "Permission denied. User with id 7 does not belong reseller `nobody-here`"),
        ]
        for args, kwargs, message, document in cases:
            for fmt in ("table", "csv", "tsv"):
                with self.subTest(args=args, fmt=fmt):
                    r = self.box.run("--format", fmt, *args, **kwargs)
                    self.assertEqual((r.code, r.stdout, r.stderr), (1, "", f"tessaro-statistics: {message}\n"))
            with self.subTest(args=args, fmt="json"):
                r = self.box.run("--format", "json", *args, **kwargs)
                self.assertEqual((r.code, r.stderr, r.doc["result"]), (0, "", document or message))
        os.remove(self.box.host_path("/var/qex/qexstats2.db"))
        r = self.box.run()
        self.assertEqual((r.code, r.stdout, r.stderr), (1, "", "tessaro-statistics: Failed to connect to database: /var/qex/qexstats2.db: unable to open database file "
                                                 "(No such file or directory)\n"))

    def test_format_choices(self):
        for args, message in ((["--format", "xml"], "--format: 'xml' is not one of: table, json, csv, tsv"),
                              (["--color", "yes"], "--color: 'yes' is not one of: auto, always, never"),
                              (["--json", "--format", "csv"], "--json means --format json and cannot be used with "
                                                              "--format csv; the formats are: table, json, csv, tsv"),
                              (["-j", "--format", "table"], "--format table; the formats are: table, json, csv, tsv")):
            with self.subTest(args=args):
                r = self.box.run(*args)
                self.assertEqual((r.code, r.stdout), (2, ""))
                self.assertIn(message, r.stderr)
        self.box.database(Fixture())
        self.assertEqual(self.box.run("-j", "--format", "json").doc["result"], "success")

    def test_a_format_asked_for_a_report_it_does_not_write(self):
        self.box.database(Fixture())
        for args, user, message in (
                (["--format", "svg"], None, "--format svg draws the history of one account: name it with --id"),
                (["--format", "prometheus", "--id", "2001"], None,
                 "--format prometheus writes a summary of accounts, not a history: leave out --id"),
                (["--format", "prometheus"], 2001, "--format prometheus writes a summary of accounts, and a user other "
                                                   "than root on the host only ever gets the history of their own "
                                                   "account")):
            with self.subTest(args=args, user=user):
                r = self.box.run(*args, user=user)
                self.assertEqual((r.code, r.stdout), (2, ""))
                self.assertEqual(r.stderr, message + "\nRun with --help for more information.\n")
        # An ordinary user's chart is of their own history.
        self.assertEqual(self.box.run("--format", "svg", user=2001).code, 0)
