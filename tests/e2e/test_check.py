"""--check through the real binary: a monitoring plugin's status line and exit status for every
status, the worst account named, UNKNOWN for a missing database, stale data and usage errors
(harness.Result checks every answer's form and that its status word is its exit status)."""
import os
import time

from harness import Case, Fixture, qex_row

PANEL = "/usr/share/qex-stats3/scripts/qexstats-morvo-helper"


def fresh(*accounts, age=60):
    """Two sampling instants ending `age` seconds ago, with the accounts' rows at both."""
    now = int(time.time()) // 60 * 60
    rows = []
    for t in (now - age - 60, now - age):
        rows.append(qex_row(0, t))
        rows += [qex_row(id, t, **values) for id, values in accounts]
    return Fixture().raw(*rows)


QUIET = (2001, {"cpu": 10, "cpu_limit": 100})
NEAR = (2002, {"cpu": 95, "cpu_limit": 100, "memphy": 10, "lmemphy": 100})
FAULTING = (2003, {"cpu": 50, "cpu_limit": 100, "cpu_fault": 2, "mep_fault": 1})


class Check(Case):
    def setUp(self):
        super().setUp()
        self.box.add_user("quiet", 2001)
        self.box.add_user("near", 2002)
        self.box.add_user("fault|ing\x1b[2J", 2003)

    def check(self, fixture, *args, code, period="10m"):
        self.box.database(fixture)
        r = self.box.run("--check", "--period", period, *args)
        self.assertEqual((r.code, r.stderr), (code, ""), r.stdout)
        return r.stdout

    def test_every_status(self):
        out = self.check(fresh(QUIET), code=0)
        self.assertRegex(out, r"^TESSARO OK - 1 accounts, none at a warning or critical figure \| accounts=1;;;0 "
                              r"critical=0;;;0 warning=0;;;0 worst_faults=0;;@1:;0 worst_share=10%;@90:;;0 "
                              r"data_age=\d+s;;;0\n$")
        out = self.check(fresh(QUIET, NEAR), code=1)
        self.assertIn("TESSARO WARNING - 0 critical, 1 warning of 2 accounts: near cpu at 95% of its limit |", out)
        out = self.check(fresh(QUIET, NEAR, FAULTING), code=2)
        # The worst first; an outside name cannot begin the performance data or drive a terminal.
        self.assertIn("TESSARO CRITICAL - 1 critical, 1 warning of 3 accounts: fault\u00a6ing\\x1b[2J 6 faults "
                      "(cpu 4, ep 2); near cpu at 95% of its limit |", out)

    def test_the_ranges_are_settable(self):
        both = fresh(QUIET, NEAR, FAULTING)
        cases = [
            (["--critical", "@10:"], 1, "0 critical, 1 warning of 3"),  # 6 faults are no longer critical
            (["--warning", "@99%:", "--critical", "@10:"], 0, "TESSARO OK"),
            (["--warning", "~:5", "--critical", "@10:"], 1, "fault\u00a6ing\\x1b[2J 6 faults"),
            (["--percentage", "50", "--threshold", "7"], 1, "near cpu at 95% of its limit; fault"),
            (["--by-fault", "any"], 2, "1 critical, 0 warning of 1 accounts"),  # the filters as in every report
        ]
        for args, code, text in cases:
            with self.subTest(args=args):
                self.assertIn(text, self.check(both, *args, code=code))

    def test_unknown_when_the_report_cannot_be_made_or_the_data_are_old(self):
        out = self.check(fresh(FAULTING, age=1200), period="1h", code=3)
        self.assertRegex(out, r"^TESSARO UNKNOWN - the newest sample \(.*\) is 2\dm\d*s? ?old, older than --max-age "
                              r"10m: is the collector running\? \| accounts=1;")
        self.assertIn("TESSARO CRITICAL", self.check(fresh(FAULTING, age=1200), "--max-age", "1h", period="1h", code=2))
        self.assertIn("TESSARO UNKNOWN - no sample of server 'localhost' in the database",
                      self.check(Fixture(), code=3))
        # A helper that fails leaves the names unknown: no status can be trusted, nor a cursor moved.
        self.box.database(fresh(QUIET, NEAR))
        self.box.script(PANEL, 'case "$1" in admins) echo "[]" ;; *) echo "{not json" ;; esac\n')
        cursor = "/var/qex/check.cursor"
        r = self.box.run("--check", "--since-cursor", cursor)
        self.assertEqual(r.code, 3, r.stdout)
        self.assertRegex(r.stdout, r"^TESSARO UNKNOWN - the panel helper \(user-info-sys\) failed: .*\n$")
        self.assertIn("warning: the panel helper (user-info-sys) failed", r.stderr)
        self.assertFalse(os.path.exists(self.box.host_path(cursor)))
        self.box.script(PANEL, 'case "$1" in admins) echo "[]" ;; *) echo \'{"users": [], "unresolved": []}\' ;; esac\n')
        self.assertEqual(self.box.run("--check", "--since-cursor", cursor).code, 1)
        self.assertTrue(os.path.exists(self.box.host_path(cursor)))
        self.box.config("sqlite_db_path=/var/qex/none.db\n")
        r = self.box.run("--check")
        self.assertEqual(r.code, 3)
        self.assertTrue(r.stdout.startswith("TESSARO UNKNOWN - Failed to connect to database: "), r.stdout)
        r = self.box.run("--check", pre="exec >/dev/full")
        self.assertEqual((r.code, r.stderr), (3, "tessaro-statistics: write error: No space left on device\n"))
        for args, text in ((["--check", "--limit", "x"], "usage: --limit: invalid value 'x'"),
                           (["--check", "--warning", "5:1"], "--warning: invalid range '5:1'"),
                           (["--check", "--id", "2001"], "usage: --format check checks a summary of accounts")):
            with self.subTest(args=args):
                r = self.box.run(*args)
                self.assertEqual((r.code, r.stderr), (3, ""), r.stdout)
                self.assertIn(text, r.stdout)
