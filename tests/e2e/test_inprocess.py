"""On SQLite the program aggregates in-process; the program built to run the report statements
instead (tools/statements_main.cpp) must print the same documents for the same command lines."""
import os
import re
import subprocess

import harness
from harness import Case

STATEMENTS_BIN = os.environ.get("TESSARO_STATEMENTS_BIN", "")
GENERATOR = os.environ.get("TESSARO_GENERATOR", "")
NOW = 1709294400  # 2024-03-01 12:00 UTC, the last sampling instant
FIRST_UID = 1001


def without_timestamp(text):
    return re.sub(r'"timestamp":\d+', '"timestamp":0', text)


class InProcess(Case):
    def setUp(self):
        super().setUp()
        self.assertTrue(os.access(STATEMENTS_BIN, os.X_OK), "TESSARO_STATEMENTS_BIN must name the reference program")
        self.assertTrue(os.access(GENERATOR, os.X_OK), "TESSARO_GENERATOR must name the sample generator")
        self.generate(300)
        for i in range(0, 60, 3):
            self.box.add_user(f"user{i}", FIRST_UID + i)

    def generate(self, interval, *extra):
        path = self.box.host_path("/var/qex/qexstats2.db")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.exists(path):
            os.remove(path)
        subprocess.run([GENERATOR, "--sqlite", path, "--accounts", "60", "--days", "3", "--interval", str(interval),
                        "--now", str(NOW), "--first-uid", str(FIRST_UID), "--seed", "7", *extra], check=True,
                       capture_output=True)

    def documents(self, args):
        docs = []
        for binary in (harness.BIN, STATEMENTS_BIN):
            saved, harness.BIN = harness.BIN, binary
            try:
                r = self.box.run("-j", *args)
            finally:
                harness.BIN = saved
            self.assertEqual(r.code, 0, r.stderr)
            docs.append(without_timestamp(r.stdout))
        return docs

    def test_documents_equal_the_statements(self):
        ten_minutes = ["--from", "2024-03-01 11:50", "--to", "2024-03-01 12:01"]
        day = ["--from", "2024-02-29 12:30", "--to", "2024-03-01 12:01"]
        everything = ["--from", "2024-02-27", "--to", "2024-03-02"]
        span = ["--from", "2024-02-28 03:00", "--to", "2024-02-28 09:00"]
        cases = [[*w] for w in (ten_minutes, day, everything, span)]
        cases += [[*day, "--show", show] for show in ("cpu,io", "vmem,pmem,nproc", "mysql,cpu", "ep,iops,disk", ",")]
        orders = ["any_faults", "cpu", "io", "iops", "ep", "nproc", "pmem", "vmem", "cpu_faults", "io_faults",
                  "iops_faults", "ep_faults", "nproc_faults", "pmem_faults", "vmem_faults", "mysql_cpu"]
        cases += [[*(day if i % 2 else everything), "--order-by", o, "--limit", str(i % 4)] for i, o in enumerate(orders)]
        cases += [[*day, "--by-usage", "cpu", "--percentage", "50"], [*day, "--by-usage", "IO", "--percentage", "0"],
                  [*everything, "--by-usage", "pmem", "--percentage", "85", "--by-fault", "any"],
                  [*day, "--by-fault", "any"], [*everything, "--by-fault", "cpu", "--threshold", "3"],
                  [*span, "--by-fault", "ep", "--threshold", "0", "--limit", "3"]]
        for account in (FIRST_UID, FIRST_UID + 7, 1000000000 + FIRST_UID + 1, 4242):
            cases += [[*everything, "--id", str(account), "--time-unit", unit] for unit in ("1h", "5m", "dyn")]
            cases += [[*day, "--id", str(account), "--time-unit", "1m", "--limit", "10"], [*span, "--id", str(account)]]
        for args in cases:
            with self.subTest(args=args):
                mine, reference = self.documents(args)
                self.assertIn('"result":"success"', reference)
                self.assertEqual(mine, reference)

    def test_threads_give_the_same_documents(self):
        # report_threads only changes how the summary's rows are read, never the document. Raw
        # rows a minute apart, without hourly ones, give these windows rows enough for three threads.
        self.generate(60, "--raw-days", "3", "--hourly-days", "0")
        self.box.config("report_threads=3\n")
        everything = ["--from", "2024-02-27", "--to", "2024-03-02"]
        day = ["--from", "2024-02-29 12:30", "--to", "2024-03-01 12:01"]
        for window in (everything, day):
            for extra in ([], ["--order-by", "io", "--limit", "5"], ["--by-fault", "any"]):
                with self.subTest(args=window + extra):
                    mine, reference = self.documents(window + extra)
                    self.assertIn('"result":"success"', reference)
                    self.assertEqual(mine, reference)
