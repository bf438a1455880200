"""--since-cursor through the real binary: windows that follow on from each other, nothing new,
the failures that name both times, fault counters kept in the file, a file left as it was when the
output could not be written, and a second run that waits for the first."""
import fcntl
import json
import time

from harness import Case, Fixture, qex_row
from other_formats import parse_prometheus

M = 1709287200  # 2024-03-01 10:00:00 UTC
CURSOR = "/var/lib/tessaro/cursor.json"


def minutes(first, last, faults=1):
    """Sampling instants at 5 s into each minute, accounts 2001 (faulting) and 2002."""
    f = Fixture()
    for m in range(first, last + 1):
        t = M + 60 * m + 5
        f.raw(qex_row(0, t), qex_row(2001, t, cpu=50, cpu_limit=100, cpu_fault=faults, mep_fault=1),
              qex_row(2002, t, cpu=10, cpu_limit=100))
    return f


class Cursor(Case):
    def setUp(self):
        super().setUp()
        self.box.mkdir("/var/lib/tessaro")

    def run_cursor(self, *args, fmt="-j"):
        r = self.box.run(*([fmt] if fmt else []), "--since-cursor", CURSOR, *args)
        return r

    def kept(self):
        with open(self.box.host_path(CURSOR)) as f:
            return json.load(f)

    def test_windows_follow_on_from_each_other(self):
        self.box.database(minutes(0, 20))
        # Newest sample 10:20:05: the minute 10:19 is complete (10:20 waits for a later sample).
        first = self.run_cursor("--period", "5m").doc
        self.assertEqual(first["cursor"], {"__keys__": ["from", "to"], "from": M + 15 * 60, "to": M + 20 * 60})
        self.assertEqual(self.kept()["end"], M + 20 * 60)
        self.assertEqual({u["id"]: u["faults"]["cpu"]["qex"] for u in first["users"]}, {2001: 5, 2002: 0})
        again = self.run_cursor().doc
        self.assertEqual((again["cursor"]["from"], again["cursor"]["to"], again["users"]), (M + 1200, M + 1200, []))
        self.box.database(minutes(0, 30))
        later = self.run_cursor().doc
        self.assertEqual((later["cursor"]["from"], later["cursor"]["to"]), (M + 1200, M + 1800))
        # With no margin the newest sample's own minute counts.
        self.assertEqual(self.run_cursor("--settle", "0").doc["cursor"], {"__keys__": ["from", "to"],
                                                                       "from": M + 1800, "to": M + 1860})

    def test_counters_add_up_in_the_file(self):
        self.box.database(minutes(0, 20))
        self.run_cursor("--period", "20m", fmt=None)
        self.box.database(minutes(0, 25, faults=2))  # the earlier minutes as they were reported, newer ones
        r = self.run_cursor("--format", "prometheus", "--by-fault", "any", fmt=None)
        self.assertEqual(r.code, 0, r.stderr)
        samples, _ = parse_prometheus(r.stdout)
        total = lambda uid, res: samples[("tessaro_account_limit_faults_total",  # noqa: E731
                                          frozenset({"id": str(uid), "resource": res}.items()))]
        # Each window as it was read: 20 minutes of one fault, then 5 of two.
        self.assertEqual(total(2001, "cpu"), 20 * 1 + 5 * 2)
        self.assertEqual(total(2001, "ep"), 25)
        # 2002 never faulted and is not in the second report (--by-fault any), yet its counter stays.
        self.assertEqual(total(2002, "cpu"), 0)
        self.assertEqual(self.kept()["accounts"]["2001"][:2], [30, 25])

    def test_failures_name_both_times(self):
        self.box.database(minutes(0, 20))
        self.run_cursor()
        self.box.database(minutes(0, 10))  # a restored database: the cursor lies after its data
        r = self.run_cursor(fmt="--check")
        self.assertEqual(r.code, 3)
        self.assertIn("TESSARO UNKNOWN - --since-cursor: the cursor (2024-03-01 10:20 +00:00) lies after the newest "
                      "data (2024-03-01 10:10:05 +00:00): was the clock stepped or the database restored?", r.stdout)
        self.box.config("server_id=web2\n")
        r = self.run_cursor(fmt=None)
        self.assertEqual((r.code, r.stdout), (1, ""))
        self.assertIn("the cursor file follows server 'localhost', not 'web2'", r.stderr)
        for args, text in ((["--period", "today"], "--since-cursor begins with a --period length"),
                           (["--settle", "x"], "Invalid --settle value: x")):
            with self.subTest(args=args):
                self.assertIn(text, self.run_cursor(*args).doc["result"])
        # Options that do not go with a cursor are usage errors, before anything is read.
        for args, text in ((["--from", "2024-03-01"], "--since-cursor sets the window itself"),
                           (["--streak", "1/2"], "--streak reads the last buckets of a window of its own"),
                           (["--watch"], "--watch follows the newest minute itself"),
                           (["--all-servers"], "--all-servers reports every server")):
            with self.subTest(args=args):
                r = self.run_cursor(*args, fmt=None)
                self.assertEqual((r.code, r.stdout), (2, ""))
                self.assertIn(text, r.stderr)

    def test_the_file_stays_when_the_output_fails(self):
        self.box.database(minutes(0, 20))
        self.run_cursor()
        before = self.kept()
        self.box.database(minutes(0, 30))
        r = self.box.run("--format", "csv", "--since-cursor", CURSOR, pre="exec >/dev/full")
        self.assertEqual(r.code, 1)
        self.assertIn("write error: No space left on device", r.stderr)
        self.assertEqual(self.kept(), before)

    def test_a_second_run_waits_for_the_first(self):
        self.box.database(minutes(0, 20))
        # Under the case's /run, a bind mount: this process and the program lock the same file.
        cursor = "/run/tessaro-cursor.json"
        with open(self.box.host_path(cursor + ".lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            proc = self.box.start("-j", "--since-cursor", cursor)
            time.sleep(0.5)
            self.assertIsNone(proc.poll(), "the run waits while another holds the cursor")
            with open(self.box.host_path(cursor), "w") as f:  # what the other run saved
                json.dump({"kind": "tessaro-statistics cursor", "version": 1, "server_id": "localhost",
                           "end": M + 1140, "resources": ["cpu", "ep", "vmem", "pmem", "nproc", "io", "iops"]}, f)
            fcntl.flock(lock, fcntl.LOCK_UN)
            out, _ = proc.communicate(timeout=30)
        self.assertEqual(json.loads(out)["cursor"], {"from": M + 1140, "to": M + 1200})
