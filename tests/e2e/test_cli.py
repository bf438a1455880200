"""The command line, the run's early checks, scope denials and error documents."""
import os
import time

from harness import Case, Fixture, NOBODY, qex_row


class CommandLine(Case):
    def test_exit_statuses_and_streams(self):
        cases = [
            # Without --json or --format the table; here the database is missing, so one line on
            # standard error and status 1.
            ([], 1, "", True),
            (["--show", "cpu"], 1, "", True),
            (["--format", "csv"], 1, "", True),
            (["--format", "xml"], 2, "", True),
            (["--json", "--format", "tsv"], 2, "", True),
            (["--version"], 0, "tessaro-statistics 3.0.0\n", False),
            (["-V"], 0, "tessaro-statistics 3.0.0\n", False),
            (["-j", "--limit", "-5"], 2, "", True),
            (["-j", "--id", "-5"], 2, "", True),
            (["-j", "--bogus"], 2, "", True),
            (["-j", "stray"], 2, "", True),
            (["-j", "--percentage", "1e2"], 2, "", True),
            (["-j", "--threshold", "4294967296"], 2, "", True),
            (["--json=false"], 2, "", True),
        ]
        for args, code, out, has_err in cases:
            with self.subTest(args=args):
                r = self.box.run(*args)
                self.assertEqual(r.code, code, r.stderr)
                self.assertEqual(r.stdout, out)
                self.assertEqual(bool(r.stderr), has_err, r.stderr)
        self.assertEqual(self.box.calls(), [])

    def test_help_lists_options_but_not_the_hidden_alias(self):
        r = self.box.run("--help")
        self.assertEqual(r.code, 0)
        for text in ("--json", "--by-usage BY_USAGE", "--percentage", "PERCENTAGE", "90", "--server_id",
                     "--for-reseller", "FOR_RESELLER", "grouping time unit (e.g. 60, 1h, 30m)",
                     "CLI utility that provides historical information about resource usage"):
            self.assertIn(text, r.stdout)
        self.assertNotIn("--server-id", r.stdout)

    def test_checks_end_in_error_documents(self):
        list17 = ("any_faults, cpu, mysql_cpu, io, mysql_io, iops, ep, nproc, pmem, vmem, cpu_faults, io_faults, "
                  "iops_faults, ep_faults, nproc_faults, pmem_faults, vmem_faults")
        cases = [
            (["--time-unit", "Dyn"], "Invalid --time-unit value: Dyn"),
            (["--time-unit", "5M"], "Invalid --time-unit value: 5M"),
            (["--by-fault", "foo", "--by-usage", "bar"],
             '"foo" is an invalid --by-fault; must be one of: any, cpu, io, iops, ep, nproc, pmem, vmem'),
            (["--by-usage", "mem"],
             '"mem" is an invalid --by-usage; must be one of: cpu, mysql_cpu, io, mysql_io, iops, ep, nproc, pmem, vmem'),
            (["--order-by", "mysql_disk"], '"mysql_disk" is an invalid --order-by; must be one of: ' + list17),
            (["--period", "0m"], "Invalid period: 0m"),
            (["--period", "5 m"], "Unknown period unit ' ' in 5 m"),
            (["--from", "2024-03-01T10:30"], "Cannot parse datetime: 2024-03-01T10:30. Expected YYYY-MM-DD [HH:MM]"),
            (["--from", "2024-03-01", "--to", "2024-03-01"], "--from (1709251200) must be before --to (1709251200)"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                before = int(time.time())
                r = self.box.run("-j", *args)
                self.assertEqual(r.code, 0)
                doc = r.doc
                self.assertKeys(doc, ["result", "timestamp", "mySqlBrell"])
                self.assertEqual(doc["result"], message)
                self.assertGreaterEqual(doc["timestamp"], before)
                self.assertEqual(doc["mySqlBrell"], "disabled")

    def test_choice_checks_fold_case_and_the_window_needs_a_database(self):
        # Every check passes; with no database file the run ends at the connection.
        r = self.box.run("-j", "--show", "CPU", "--order-by", "CPU_Faults", "--percentage", "250")
        self.assertEqual(r.doc["result"], "Failed to connect to database")
        self.assertFalse(os.path.exists(self.box.host_path("/var/qex/qexstats2.db")))

    def test_closed_stdout_ends_quietly(self):
        self.box.database(Fixture())
        for args in (["-j", "--period", "0m"], ["--help"], [], ["--format", "csv"]):
            with self.subTest(args=args):
                r = self.box.run(*args, reader_gone=True)
                self.assertEqual(r.stderr, "")
                self.assertEqual(r.code, -13)  # ended by SIGPIPE, without a message

    def test_output_that_cannot_be_written_fails_with_a_reason(self):
        self.box.database(Fixture())
        outputs = [("exec >/dev/full", "No space left on device"), ("exec >&-", "Bad file descriptor")]
        for args in (["-j"], ["-j", "--period", "0m"], ["--help"], ["--version"], []):
            for pre, reason in outputs:
                with self.subTest(args=args, stdout=pre):
                    r = self.box.run(*args, pre=pre)
                    self.assertEqual(r.code, 1, r.stderr)
                    self.assertEqual(r.stderr, f"tessaro-statistics: write error: {reason}\n")


class Configuration(Case):
    def test_bad_values_fail_the_load(self):
        for text in ("interval = 10 # ten\n", "interval=0\n", "db_type = oracle\n", "timeout=-1\n",
                     "keep_history_days=4294967296\n", "compresslevel=3000000000\n"):
            with self.subTest(text=text):
                self.box.config(text)
                self.assertEqual(self.box.run("-j").doc["result"], "Failed to load config")

    def test_readonly_fallback_and_defaults(self):
        self.box.database(Fixture(), "/var/qex/other.db")
        self.box.write("/etc/sysconfig/qexstats2.readonly", "sqlite_db_path=/var/qex/other.db\n")
        self.assertEqual(self.box.run("-j").doc["result"], "success")
        # An unreadable primary (for an ordinary user) falls back to the readable ".readonly".
        self.box.config("sqlite_db_path=/nonexistent.db\n")
        os.chmod(self.box.host_path("/etc/sysconfig/qexstats2"), 0o600)
        self.assertEqual(self.box.run("-j", user=NOBODY).doc["result"], "success")
        self.assertEqual(self.box.run("-j").doc["result"], "Failed to connect to database")

    def test_only_a_regular_file_of_sensible_size_is_read(self):
        primary = "/etc/sysconfig/qexstats2"
        readonly = primary + ".readonly"
        big = "# a comment line of a configuration file, repeated\n" * 40000 + "interval=5\n"  # 2 MB
        cases = [
            ("FIFO", lambda: os.mkfifo(self.box.host_path(primary))),
            ("symbolic link to /dev/zero", lambda: os.symlink("/dev/zero", self.box.host_path(primary))),
            ("character device", lambda: os.symlink("/dev/null", self.box.host_path(primary))),
            ("2 MB file", lambda: self.box.write(primary, big)),
            ("FIFO fallback", lambda: os.mkfifo(self.box.host_path(readonly))),
        ]
        for name, make in cases:
            with self.subTest(name):
                for path in (primary, readonly):
                    if os.path.lexists(self.box.host_path(path)):
                        os.remove(self.box.host_path(path))
                self.box.mkdir("/etc/sysconfig")
                make()
                r = self.box.run("-j", timeout=20)
                self.assertEqual(r.doc["result"], "Failed to load config")
                self.assertLess(r.elapsed, 10)

    def test_unreadable_pair_is_an_error(self):
        self.box.config("x=1\n")
        self.box.write("/etc/sysconfig/qexstats2.readonly", "x=1\n", mode=0o600)
        os.chmod(self.box.host_path("/etc/sysconfig/qexstats2"), 0o600)
        self.assertEqual(self.box.run("-j", user=NOBODY).doc["result"], "Failed to load config")


class Scope(Case):
    def test_root_in_a_container_is_denied(self):
        self.box.database(Fixture())
        r = self.box.run("-j", container_root=True)
        self.assertEqual(r.code, 0)
        doc = r.doc
        self.assertKeys(doc, ["result", "timestamp", "mySqlBrell"])
        self.assertEqual(doc["result"], "Permission denied")

    def test_procfs_replaced_is_treated_as_a_container(self):
        self.box.database(Fixture())
        r = self.box.run("-j", pre="mount -t tmpfs tmpfs /proc")
        self.assertEqual(r.doc["result"], "Permission denied")

    def test_ordinary_user_gets_own_history_whatever_id_says(self):
        now = int(time.time())
        self.box.database(Fixture().raw(qex_row(NOBODY, now - 120, cpu=100), qex_row(500, now - 120, cpu=900)))
        doc = self.box.run("-j", "--id", "500", "--show", "cpu", user=NOBODY).doc
        self.assertEqual(doc["result"], "success")
        self.assertKeys(doc, ["result", "timestamp", "user", "mySqlBrell"])
        self.assertEqual([b["usage"]["cpu"]["qex"] for b in doc["user"]], [1.0])

    def test_ordinary_user_may_not_pick_another_server(self):
        self.box.database(Fixture())
        self.assertEqual(self.box.run("-j", "--server_id", "web2", user=NOBODY).doc["result"], "Permission denied")
        self.assertEqual(self.box.run("-j", "--server-id", "localhost", user=NOBODY).doc["result"], "success")
        self.assertEqual(self.box.run("-j", "--server_id", "web2").doc["result"], "success")


class BrellStatus(Case):
    def test_status_cases(self):
        self.box.database(Fixture())
        tool = "/usr/sbin/brelladm"
        cases = [
            ("echo \"x can't connect to socket y\"; exit 1\n", 0o755,
             ("error", "%(util)s is disabled in the system. Please, run \"%(command)s\" to start the service",
              {"command": "service db_brell restart", "util": "MySQL brell"})),
            ("echo '  careful  ' >&2; exit 0\n", 0o755, ("error", "brelladm error: %(output)s", {"output": "careful"})),
            ("exit 2\n", 0o755, ("error", "brelladm error: %(output)s", {"output": ""})),
            ("echo ok; exit 0\n", 0o755, ("enabled", None, None)),
            ("exit 0\n", 0o644, ("error", "Permission denied (os error 13)", None)),
        ]
        for body, mode, (status, warning, context) in cases:
            with self.subTest(body=body, mode=mode):
                self.box.script(tool, body, mode=mode)
                open(self.box.log, "w").close()
                doc = self.box.run("-j", "--show", "cpu").doc
                self.assertEqual(doc["mySqlBrell"], status)
                self.assertEqual(doc.get("warning"), warning)
                if context is None:
                    self.assertNotIn("context", doc)
                else:
                    self.assertEqual(doc["context"]["__keys__"], sorted(context))
                    self.assertEqual({k: v for k, v in doc["context"].items() if k != "__keys__"}, context)
                expected_calls = [f"{tool} [list]"] if mode == 0o755 else []
                self.assertEqual(self.box.calls(), expected_calls)

    def test_only_root_on_the_host_runs_the_tool(self):
        self.box.database(Fixture())
        self.box.script("/usr/sbin/brelladm", "exit 1\n")
        for kwargs in ({"user": NOBODY}, {"container_root": True}):
            with self.subTest(**kwargs):
                self.assertEqual(self.box.run("-j", **kwargs).doc["mySqlBrell"], "enabled")
        self.assertEqual(self.box.calls(), [])
