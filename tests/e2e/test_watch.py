"""The live view (--watch) against a collector writing new minutes into a real SQLite file: in a
real terminal (tmux) its screen, keys, resizes and every way it ends, and through a pipe its frames,
each the table a fresh run of the same window writes."""
import os
import re
import shlex
import signal
import subprocess
import threading
import time
import unicodedata

import harness
from live_collector import LiveCollector
from harness import Case
from test_formats import PANEL, panel_answer
from tmux import Tmux

STATEMENTS_BIN = os.environ.get("TESSARO_STATEMENTS_BIN", "")
ACCOUNTS = 40
WINDOW = re.compile(r"Window (\S+ \S+) \S+ to (\S+ \S+) \S+ \((\w+)\)")


def window_of(text):
    m = WINDOW.search(text.replace("\n  ", " "))
    assert m, text
    return m.group(1), m.group(2)


def state_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(") ", 1)[1][0]


def program_pid(session):
    """The pid of the program running in a shell's session."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(") ", 1)[1].split()
            if int(fields[3]) == session and os.path.realpath(f"/proc/{entry}/exe") == os.path.realpath(harness.BIN):
                return int(entry)
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
    raise AssertionError("the program is not running")


def ids_on(screen):
    """The account ids of the screen's record lines, in their order."""
    out = []
    for line in screen.splitlines():
        m = re.match(r"^[> ][ ^v][!+ ]{2}\s*(\d+) ", line)
        if m:
            out.append(int(m.group(1)))
    return out


class LiveView(Case):
    def setUp(self):
        super().setUp()
        data = os.path.join(self.box.dir, "data")
        os.makedirs(data)
        os.chmod(data, 0o755)
        self.db = os.path.join(data, "stats.db")
        self.collector = LiveCollector(self.db, ACCOUNTS, int(time.time()) - 20 * 60)
        self.collector.minutes(12)
        self.box.config(f"db_type=sqlite\nsqlite_db_path={self.db}\n")

    def terminal(self, *args, size=(120, 30), **kw):
        """The view in tmux, under a shell that, once it ends, writes its exit status and the
        terminal's modes, then waits."""
        command, env = self.box.command("--watch", *args, **kw)
        after = '"$@"; echo "exit $?"; stty -a; exec sleep 600'
        return Tmux(self, ["sh", "-c", after, "sh", *command], env, size)

    def wait_ended(self, t):
        """The exit status of the view, from the line its shell wrote."""
        text = t.wait_for(lambda s: re.search(r"^exit \d+$", s, re.M) is not None, what="the end of the view")
        return int(re.search(r"^exit (\d+)$", text, re.M).group(1))

    def fresh(self, window, *args, binary=None):
        """The table of a fresh run of the window, as a pipe gets it."""
        saved = harness.BIN
        harness.BIN = binary or saved
        try:
            r = self.box.run("--from", *window[0].split(), "--to", *window[1].split(), *args)
        finally:
            harness.BIN = saved
        self.assertEqual((r.code, r.stderr), (0, ""))
        return r.stdout


class NotATerminal(LiveView):
    def test_a_frame_per_new_minute_each_a_fresh_runs_table(self):
        command, env = self.box.command("--watch", "--interval", "1", "--count", "3")
        proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        stop = threading.Event()

        def collect():
            while not stop.wait(1.5):
                self.collector.minute()

        writer = threading.Thread(target=collect)
        writer.start()
        try:
            out, err = proc.communicate(timeout=60)
        finally:
            stop.set()
            writer.join()
        self.assertEqual((proc.returncode, err), (0, ""))
        self.assertNotIn("\x1b", out)
        frames = re.split(r"^--- \d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d\d:\d\d ---\n", out, flags=re.M)
        self.assertEqual(frames[0], "")
        frames = frames[1:]
        self.assertEqual(len(frames), 3, out)
        ends = [window_of(f)[1] for f in frames]
        self.assertEqual(len(set(ends)), 3, "each frame shows a newer minute")
        for frame in frames:
            window = window_of(frame)
            self.assertEqual(frame, self.fresh(window))
            if STATEMENTS_BIN:
                self.assertEqual(frame, self.fresh(window, binary=STATEMENTS_BIN), "the statements' figures")

    def test_options_a_live_view_cannot_take(self):
        cases = [
            (["--watch", "--json"], "--watch shows a live table and cannot be used with --format json (--json)"),
            (["--watch", "--format", "csv"], "--watch shows a live table and cannot be used with --format csv"),
            (["--watch", "--interval", "0"], "--interval: '0' is not from 1 to 86400 seconds"),
            (["--count", "2"], "--interval and --count are options of --watch"),
            (["--watch", "--from", "2024-03-01"], "--watch follows the newest minute: --period sets its window"),
            (["--watch", "--count", "0"], "--count: a live view shows at least 1 frame"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.box.run(*args)
                self.assertEqual((r.code, r.stdout), (2, ""))
                self.assertTrue(r.stderr.startswith(message), r.stderr)


class OnATerminal(LiveView):
    def test_a_new_minute_appears_within_an_interval_or_two(self):
        t = self.terminal()
        first = window_of(t.wait_for(lambda s: "sorted by CPU" in s))
        # An account far above the others, in the minute the collector commits now.
        newest = self.collector.minute(cpu_of={1040: 100000})
        committed = time.monotonic()
        screen = t.wait_for(lambda s: window_of(s) != first, timeout=10, what="the new minute")
        # tools/bench holds the median and the worst to 3 s; here, beside other tests, twice that.
        self.assertLessEqual(time.monotonic() - committed, 6.0)
        self.assertEqual(ids_on(screen)[0], 1040)
        end = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(newest + 1))
        self.assertEqual(window_of(screen)[1], end, "the window ends after the newest minute")
        self.assertIn("data ", screen)

    def test_sort_keys_reorder_as_the_order_words_do(self):
        t = self.terminal(size=(200, 60))
        screen = t.wait_for(lambda s: "sorted by CPU" in s)
        window = window_of(screen)
        for key, word, label in (("e", "ep", "EP"), ("o", "iops", "IOPS"), ("f", "any_faults", "faults")):
            with self.subTest(key=key):
                t.keys(key)
                screen = t.wait_for(lambda s: f"sorted by {label}" in s)
                want = ids_on(self.fresh(window, "--order-by", word).replace("\n", "\n  "))
                self.assertEqual(ids_on(screen), want[:len(ids_on(screen))])
        t.keys("r")
        screen = t.wait_for(lambda s: "reversed" in s)
        want = ids_on(self.fresh(window, "--order-by", "any_faults").replace("\n", "\n  "))
        self.assertEqual(ids_on(screen), list(reversed(want))[:len(ids_on(screen))])

    def test_pause_freezes_and_space_follows_again(self):
        t = self.terminal()
        t.wait_for(lambda s: "sorted by" in s)
        t.keys("Space")
        frozen = window_of(t.wait_for(lambda s: "PAUSED" in s))
        self.collector.minute()
        time.sleep(3)
        screen = t.text()
        self.assertEqual(window_of(screen), frozen)
        t.keys("c")  # a key still sorts the frozen minute
        t.keys("e")
        self.assertEqual(window_of(t.wait_for(lambda s: "sorted by EP" in s)), frozen)
        t.keys("Space")
        t.wait_for(lambda s: "PAUSED" not in s and window_of(s) != frozen)

    def test_a_resize_refits_the_table(self):
        t = self.terminal(size=(200, 40))
        t.wait_for(lambda s: "Nproc" in s)
        t.resize(80, 24)
        t.wait_for(lambda s: "Nproc" not in s and "CPU cores" in s, what="the refit")
        screen = t.screen()
        self.assertEqual(len(screen), 24)
        for line in screen:
            self.assertLessEqual(len(line), 80, line)
        t.keys("End")  # the last account, with the counts and notes under it
        end = t.wait_for(lambda s: f"{ACCOUNTS} accounts" in s, what="the end of the table")
        self.assertIn("Left out to fit", end)
        self.assertEqual(len(t.screen()), 24)

    def test_keys_move_the_selection_and_open_a_history(self):
        t = self.terminal()
        screen = t.wait_for(lambda s: "sorted by" in s)
        second = ids_on(screen)[1]
        t.keys("Down")
        t.wait_for(lambda s: re.search(rf"^> ..\s*{second} ", s, re.M) is not None, what="the selection")
        t.keys("Enter")
        history = t.wait_for(lambda s: f"Account {second} in" in s, what="the history")
        self.assertIn(f"account {second}: Esc for all accounts", history)
        t.keys("Escape")
        t.wait_for(lambda s: "sorted by CPU" in s)
        t.keys("?")
        t.wait_for(lambda s: "Any key closes this help." in s)
        t.keys("x")
        t.wait_for(lambda s: "Any key closes this help." not in s)

    def test_count_ends_the_view_well(self):
        t = self.terminal("--count", "2", "--interval", "1")
        t.wait_for(lambda s: "sorted by" in s)
        self.collector.minute()
        self.assertEqual(self.wait_ended(t), 0)
        self.assertRestored(t)

    def assertRestored(self, t, modes=True):
        self.assertEqual(t.value("alternate_on"), "0", "the normal screen")
        out = t.output()
        # What the description says, each after the last of its opposite.
        for on, off, what in ((b"\x1b[?25l", b"\x1b[?25h", "the cursor shown"),
                              (b"\x1b[?1h\x1b=", b"\x1b[?1l\x1b>", "the keypad keys off"),
                              (b"\x1b[?1049h", b"\x1b[?1049l", "the normal screen")):
            self.assertGreater(out.rfind(off), out.rfind(on), what)
        if modes:  # as stty found them once the view had ended
            text = t.text()
            self.assertRegex(text, r"(?<![-\w])icanon\b", "lines")
            self.assertRegex(text, r"(?<![-\w])echo\b", "echo")


class EveryWayOut(LiveView):
    def test_signals_give_the_terminal_back(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                t = self.terminal()
                t.wait_for(lambda s: "sorted by" in s)
                self.assertEqual(t.value("alternate_on"), "1")
                os.kill(program_pid(t.pid()), sig)
                self.assertEqual(self.wait_ended(t), 128 + int(sig), "ended by the signal itself")
                OnATerminal.assertRestored(self, t)

    def test_suspend_and_resume_from_a_shell(self):
        # A shell with job control puts the view in a process group of its own, whose stop it sees.
        command, env = self.box.command("--watch")
        t = Tmux(self, ["bash", "--norc", "--noprofile", "-i"], {**env, "PS1": "$ "})
        t.wait_for(lambda s: s.rstrip().endswith("$"), what="the prompt")
        t.keys(shlex.join(command), literal=True)
        t.keys("Enter")
        t.wait_for(lambda s: "sorted by" in s)
        pid = program_pid(t.pid())
        t.keys("C-z")
        t.wait_for(lambda s: "Stopped" in s, what="the shell's report of the stop")
        self.assertEqual(state_of(pid), "T")
        OnATerminal.assertRestored(self, t, modes=False)  # the shell has the terminal now
        t.keys("fg", literal=True)
        t.keys("Enter")
        t.wait_for(lambda s: "sorted by" in s, what="the screen drawn again")
        self.assertEqual(t.value("alternate_on"), "1")
        t.keys("q")
        t.wait_for(lambda s: s.rstrip().endswith("$"), what="the prompt again")
        self.assertRaises(FileNotFoundError, state_of, pid)
        OnATerminal.assertRestored(self, t, modes=False)

    def test_a_database_that_disappears_ends_the_view(self):
        t = self.terminal("--interval", "1")
        t.wait_for(lambda s: "sorted by" in s)
        os.remove(self.db)
        self.assertEqual(self.wait_ended(t), 1)
        OnATerminal.assertRestored(self, t)
        # The line a failed report ends with in every format but JSON: the message, then its cause.
        self.assertRegex(t.text(), r"tessaro-statistics: Failed to query QEX history: .*the database file was "
                                   r"removed or replaced\nexit 1")


class Scope(LiveView):
    def test_an_ordinary_user_watches_its_own_account(self):
        self.box.add_user("alice", 1005)
        t = self.terminal(user=1005)
        screen = t.wait_for(lambda s: "Account 1005 in" in s, what="the user's own history")
        self.assertNotIn("sorted by", screen)
        self.assertIn("DATE", screen)

    def test_a_resellers_accounts_and_the_administrators_left_out(self):
        for name, uid in (("alice", 1003), ("bob", 1007), ("boss", 1009)):
            self.box.add_user(name, uid)
        self.box.script(PANEL, "case \"$1\" in\n  reseller-users) echo '[\"alice\", \"bob\", \"boss\"]' ;;\n"
                               "  admins) echo '[\"boss\"]' ;;\n  *) echo '{\"users\": [], \"unresolved\": []}' ;;\nesac\n")
        t = self.terminal("--for-reseller", "res1")
        screen = t.wait_for(lambda s: "sorted by" in s)
        self.assertEqual(sorted(ids_on(screen)), [1003, 1007], "the reseller's accounts, the administrator left out")
        self.collector.minute()
        moved = t.wait_for(lambda s: window_of(s) != window_of(screen), what="the next minute")
        self.assertEqual(sorted(ids_on(moved)), [1003, 1007])

    def test_hostile_names_never_act_on_the_terminal(self):
        names = ["esc\x1b]0;owned\x07\x1b[2J", "c1\u0085\u009b31m", "rtl\u202eevil"]
        self.box.script(PANEL, panel_answer([(1001 + i, n, "d.example", "r\x1b[0m") for i, n in enumerate(names)]))
        t = self.terminal("--order-by", "cpu", size=(200, 60))
        screen = t.wait_for(lambda s: "esc\\x1b]0;o" in s, what="the escaped names")
        self.assertNotEqual(t.value("pane_title"), "owned")
        self.assertIn("c1\\x85\\x9b3", screen)
        self.assertIn("rtl\\u202eev", screen)
        self.assertFalse(any(unicodedata.category(c) in ("Cc", "Cf") for c in screen.replace("\n", "")))
