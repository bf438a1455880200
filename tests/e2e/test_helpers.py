"""The control panel's helper and the brell limits helper, through the real binary."""
import concurrent.futures
import json
import os
import select
import subprocess
import time

from harness import Case, Fixture, NOBODY, qex_row
from scenarios import F, HOUR, RESELLER_CONTAINER, one_hour

PANEL = "/usr/share/qex-stats3/scripts/qexstats-morvo-helper"
BRELL = "/usr/share/qex-stats3/scripts/qexstats-brell-helper"
BRELL_CONFIG = "/etc/container/mysql-brell.xml"


def user_info(*users):
    return json.dumps({"users": [{"uid": uid, "username": name, "email": "", "locale": "en",
                                  "display_name": name.title(), "reseller": reseller, "domain": domain}
                                 for uid, name, domain, reseller in users],
                       "unresolved": []})


def panel(reseller_users='["alice", "bob", "ghost"]', admins="[]", info=None, fail=""):
    """A panel helper that answers each sub-command with a fixed text."""
    info = info or user_info((2001, "alice", "alice.example", "res1"))
    return (f"{fail}\n"
            f"case \"$1\" in\n"
            f"  reseller-users) echo '{reseller_users}' ;;\n"
            f"  admins) echo '{admins}' ;;\n"
            f"  user-info-sys) echo '{info}' ;;\n"
            f"  *) exit 9 ;;\n"
            f"esac\n")


class Panel(Case):
    def setUp(self):
        super().setUp()
        self.box.database(one_hour())
        for name, uid in (("alice", 2001), ("bob", 2002), ("res1", 500), ("admin1", 2002 + 0)):
            if name != "admin1":
                self.box.add_user(name, uid)

    def ids(self, doc, key="users"):
        return [r["id"] for r in doc[key]]

    def test_summary_asks_admins_then_user_info_once(self):
        self.box.script(PANEL, panel())
        doc = self.box.run("-j", "--show", "cpu", *HOUR).doc
        self.assertEqual(self.box.calls(), [f"{PANEL} [admins]", f"{PANEL} [user-info-sys] [2001] [2002] [500]"])
        alice, bob = doc["users"]
        self.assertEqual((alice["username"], alice["domain"], alice["reseller"]), ("alice", "alice.example", "res1"))
        self.assertEqual((bob["username"], bob["domain"], bob["reseller"]), ("bob", "N/A", "N/A"))
        self.assertEqual(doc["resellers"][0]["name"], "N/A")  # the panel does not know uid 500

    def test_administrators_are_left_out(self):
        self.box.add_user("boss", 500)
        self.box.script(PANEL, panel(admins='["bob", "boss", "nosuchuser"]'))
        doc = self.box.run("-j", "--show", "cpu", *HOUR).doc
        self.assertEqual(self.ids(doc), [2001])
        self.assertEqual(self.ids(doc, "resellers"), [])  # the container of an administrator goes too
        self.assertEqual(self.box.calls()[-1], f"{PANEL} [user-info-sys] [2001]")

    def test_reseller_scope(self):
        self.box.script(PANEL, panel(reseller_users='["alice", "ghost"]'))
        doc = self.box.run("-j", "--show", "cpu", "--for-reseller", "res1", *HOUR).doc
        self.assertEqual(self.ids(doc), [2001])
        self.assertEqual(self.ids(doc, "resellers"), [RESELLER_CONTAINER])
        self.assertEqual(self.box.calls(), [f"{PANEL} [reseller-users] [res1]", f"{PANEL} [admins]",
                                            f"{PANEL} [user-info-sys] [2001] [500]"])

    def test_reseller_scope_with_a_failing_panel_keeps_the_resellers_own_ids(self):
        self.box.script(PANEL, "echo broken >&2; exit 1\n")
        doc = self.box.run("-j", "--show", "cpu", "--for-reseller", "res1", *HOUR).doc
        self.assertEqual((doc["result"], self.ids(doc), self.ids(doc, "resellers")), ("success", [], [RESELLER_CONTAINER]))

    def test_reseller_id_checks(self):
        self.box.script(PANEL, panel(reseller_users='["alice"]'))
        denied = self.box.run("-j", "--for-reseller", "res1", "--id", "2002", *HOUR).doc
        self.assertEqual(denied["result"], "Permission denied. User with id 2002 does not belong reseller `res1`")
        self.assertKeys(denied, ["result", "timestamp", "mySqlBrell"])
        allowed = self.box.run("-j", "--show", "cpu", "--for-reseller", "res1", "--id", "2001", *HOUR).doc
        self.assertEqual([b["from"] for b in allowed["user"]], [F + 60, F + 120])
        # History runs ask nothing of the panel beyond the reseller's accounts.
        self.assertEqual(self.box.calls()[-1], f"{PANEL} [reseller-users] [res1]")

    def test_ordinary_caller_never_asks_the_panel(self):
        self.box.script(PANEL, panel())
        self.box.run("-j", user=NOBODY)
        self.assertEqual(self.box.calls(), [])

    def test_bad_answers_become_empty_answers(self):
        for info in ('{"users": [{"uid": 2001, "username": "alice"}], "unresolved": []}',  # keys missing
                     user_info((2001, "alice", "d", "r")) + " trailing"):
            with self.subTest(info=info):
                self.box.script(PANEL, panel(info=info))
                doc = self.box.run("-j", "--show", "cpu", *HOUR).doc
                self.assertEqual([(u["username"], u["domain"]) for u in doc["users"]], [("alice", "N/A"), ("bob", "N/A")])


class BrellCase(Case):
    """The one-hour fixture with brell configured and two named accounts."""

    def setUp(self):
        super().setUp()
        self.box.database(one_hour())
        self.box.add_user("alice", 2001)
        self.box.add_user("bob", 2002)
        self.box.write(BRELL_CONFIG, "<brell/>\n")


class Brell(BrellCase):
    def test_figures_limits_and_brell_only_accounts(self):
        self.box.script(BRELL, """echo '{"alice": {"cpu": 400, "io": 5}, "bob": {"cpu": 300, "io": 2}}'\n""")
        doc = self.box.run("-j", "--show", "cpu,mysql", *HOUR).doc
        self.assertEqual([u["id"] for u in doc["users"]], [2001, 2002, 2004])
        alice, bob, brell_only = doc["users"]
        self.assertEqual(alice["usage"]["cpu"], {"__keys__": ["mysql", "qex"], "mysql": 12.3, "qex": 2.0})
        self.assertEqual(alice["usage"]["io"], {"__keys__": ["mysql"], "mysql": int(3.5 * 1048576)})
        self.assertEqual(alice["limits"]["io"]["mysql"], 3 * 1048576)  # from the sample, not the helper
        self.assertEqual((bob["limits"]["cpu"]["mysql"], bob["limits"]["io"]["mysql"]), (300, 2048))
        self.assertEqual(brell_only["usage"]["cpu"]["mysql"], 1.0)
        self.assertEqual(self.box.calls(), [f"{BRELL} [limits] [alice] [bob]"])
        self.assertNotIn("io", alice["faults"])

    def test_brell_order_and_limit(self):
        self.box.script(BRELL, "echo '{}'\n")
        doc = self.box.run("-j", "--show", "cpu,mysql", "--order-by", "mysql_cpu", "--limit", "1", *HOUR).doc
        self.assertEqual([u["id"] for u in doc["users"]], [2001])
        doc = self.box.run("-j", "--show", "cpu,mysql", "--order-by", "mysql_io", *HOUR).doc
        self.assertEqual([u["id"] for u in doc["users"]], [2001, 2004, 2002])

    def test_cross_filters(self):
        self.box.script(BRELL, "echo '{}'\n")
        by_fault = self.box.run("-j", "--show", "cpu,mysql", "--by-fault", "any", *HOUR).doc
        self.assertEqual([u["id"] for u in by_fault["users"]], [2002, 2001])  # brell-only 2004 is dropped
        restricted = self.box.run("-j", "--show", "cpu,mysql", "--by-usage", "mysql_io", *HOUR).doc
        self.assertEqual([u["id"] for u in restricted["users"]], [2001, 2004])

    def test_history_takes_limits_for_the_account_name(self):
        self.box.script(BRELL, """echo '{"alice": {"cpu": 777, "io": 5}}'\n""")
        doc = self.box.run("-j", "--id", "2001", "--show", "cpu,mysql", *HOUR).doc
        # The first bucket has a sample stamped at its start; the second takes the helper's limits.
        self.assertEqual([(b["from"], b["limits"]["cpu"]["mysql"]) for b in doc["user"]], [(F + 60, 400), (F + 120, 777)])
        self.assertEqual(self.box.calls(), [f"{BRELL} [limits] [alice]"])
        only = self.box.run("-j", "--id", "2001", "--show", "mysql", *HOUR).doc
        self.assertEqual(only["user"][0]["usage"]["cpu"], {"__keys__": ["mysql", "qex"], "mysql": 12.3, "qex": 0.0})
        self.assertNotIn("faults", only["user"][0])
        self.assertEqual(len(only["user"]), 1)  # without QEX columns only the samples make buckets

    def test_no_mysql_column_asks_nothing(self):
        self.box.script(BRELL, "echo '{}'\n")
        self.box.run("-j", "--show", "cpu", *HOUR)
        self.assertEqual(self.box.calls(), [])


class Runaways(BrellCase):
    def assertNoProcess(self, command):
        # A killed process may take a moment to be reaped by init.
        for _ in range(20):
            left = subprocess.run(["pgrep", "-fx", command], capture_output=True, text=True).stdout
            if not left:
                return
            time.sleep(0.1)
        self.fail(f"{command} still runs: {left}")

    def test_a_helper_whose_child_holds_the_pipes(self):
        self.box.script(BRELL, "sleep 913 &\necho '{\"alice\": {\"cpu\": 1, \"io\": 1}}'\n")
        r = self.box.run("-j", "--show", "mysql", *HOUR)
        self.assertEqual(r.doc["result"], "success")
        self.assertLess(r.elapsed, 10)
        self.assertNoProcess("sleep 913")

    def test_a_helper_past_its_time_limit_is_killed(self):
        # The brell helper's limit is 15 s; the run finishes with empty limits. How soon after its
        # limit the helper died is measured on the helper itself, from the start time the kernel
        # gave its process to its exit as a pidfd reports it, so the rest of a slow run on a busy
        # machine does not count.
        pid_file = os.path.join(self.box.dir, "helper.pid")
        self.box.script(BRELL, f"echo $$ > {pid_file}\nsleep 731\necho '{{\"bob\": {{\"cpu\": 1, \"io\": 1}}}}'\n")
        with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
            lifetime = pool.submit(process_lifetime, pid_file)
            r = self.box.run("-j", "--show", "cpu,mysql", *HOUR)
            lived = lifetime.result(timeout=60)
        doc = r.doc
        self.assertEqual(doc["result"], "success")
        self.assertGreaterEqual(r.elapsed, 15)
        self.assertGreaterEqual(lived, 15 - 0.1)  # the runner's clock starts just before the spawn
        self.assertLess(lived, 15 + 5)
        bob = [u for u in doc["users"] if u["id"] == 2002][0]
        self.assertEqual(bob["limits"]["cpu"]["mysql"], 0)
        self.assertNoProcess("sleep 731")


def process_lifetime(pid_file, wait=120):
    """Seconds from the start of the process whose pid appears in pid_file to its exit."""
    deadline = time.monotonic() + wait
    while not (os.path.exists(pid_file) and open(pid_file).read().endswith("\n")):
        if time.monotonic() > deadline:
            raise AssertionError(f"{pid_file} never written")
        time.sleep(0.01)
    pid = int(open(pid_file).read())
    fd = os.pidfd_open(pid)
    try:
        with open(f"/proc/{pid}/stat") as f:
            # Field 22, after the parenthesised command name: the start in clock ticks since boot.
            started = int(f.read().rsplit(")", 1)[1].split()[19]) / os.sysconf("SC_CLK_TCK")
        select.select([fd], [], [], wait)
        return time.clock_gettime(time.CLOCK_BOOTTIME) - started
    finally:
        os.close(fd)


ANSWER_EVERY_ID = ("exec python3 -c 'import json, sys; print(json.dumps({\"users\": [{\"uid\": int(a), "
                   "\"username\": \"p\" + a, \"email\": \"\", \"locale\": \"\", \"display_name\": \"\", "
                   "\"reseller\": \"r\" + a, \"domain\": \"d\" + a} for a in sys.argv[2:]], \"unresolved\": []}))' \"$@\"\n")
LIMITS_FOR_EVERY_NAME = ("exec python3 -c 'import json, sys; "
                         "print(json.dumps({a: {\"cpu\": len(sys.argv), \"io\": 1} for a in sys.argv[2:]}))' \"$@\"\n")


class ManyAccounts(Case):
    """More accounts than one helper start can carry under a small argument-size limit."""
    COUNT = 20000
    FIRST = 10001
    SMALL_LIMIT = "ulimit -s 256"  # the limit then is 128 KiB; 20 000 ids need about 280 KiB

    def setUp(self):
        super().setUp()
        uids = range(self.FIRST, self.FIRST + self.COUNT)
        # cpu grows with the uid, so the report (highest average first) lists them in reverse.
        self.box.database(Fixture().raw(qex_row(0, F + 60), *(qex_row(u, F + 60, cpu=u) for u in uids)))
        self.box.users += [(f"u{u}", u) for u in uids]
        self.box._write_passwd()
        self.box.write(BRELL_CONFIG, "<brell/>\n")
        self.order = [str(u) for u in reversed(uids)]

    def calls(self, helper, sub_command):
        prefix = f"{helper} [{sub_command}]"
        return [c[len(prefix):].strip(" []").split("] [") for c in self.box.calls() if c.startswith(prefix)]

    def test_lists_that_do_not_fit_are_asked_in_parts(self):
        self.box.script(PANEL, ANSWER_EVERY_ID)
        self.box.script(BRELL, LIMITS_FOR_EVERY_NAME)
        doc = self.box.run("-j", "--show", "cpu,mysql", *HOUR, pre=self.SMALL_LIMIT).doc
        info, limits = self.calls(PANEL, "user-info-sys"), self.calls(BRELL, "limits")
        self.assertGreaterEqual(len(info), 2)
        self.assertGreaterEqual(len(limits), 2)
        # Every id and name once, in report order, spread over the calls.
        self.assertEqual(sum(info, []), self.order)
        self.assertEqual(sum(limits, []), ["p" + u for u in self.order])
        self.assertEqual(doc["result"], "success")
        self.assertEqual([(u["username"], u["domain"], u["reseller"]) for u in doc["users"]],
                         [("p" + u, "d" + u, "r" + u) for u in self.order])
        # Each account's limits come from the part that asked for it (the helper answers its argument count).
        parts = {name: len(call) + 2 for call in limits for name in call}
        self.assertEqual([u["limits"]["cpu"]["mysql"] for u in doc["users"]], [parts["p" + u] for u in self.order])

    def test_one_call_when_the_list_fits(self):
        self.box.script(PANEL, ANSWER_EVERY_ID)
        doc = self.box.run("-j", "--show", "cpu", *HOUR).doc
        self.assertEqual(self.calls(PANEL, "user-info-sys"), [self.order])
        self.assertEqual(doc["users"][-1]["domain"], "d" + self.order[-1])

    def test_a_failed_part_leaves_every_account_without_panel_information(self):
        last = self.order[-1]
        self.box.script(PANEL, f'case " $* " in *" {last} "*) exit 3 ;; esac\n' + ANSWER_EVERY_ID)
        doc = self.box.run("-j", "--show", "cpu", *HOUR, pre=self.SMALL_LIMIT).doc
        info = self.calls(PANEL, "user-info-sys")
        self.assertGreaterEqual(len(info), 2)
        self.assertEqual(info[-1][-1], last)
        self.assertEqual(doc["result"], "success")
        # The account database still names every account; domains and resellers are unknown.
        self.assertEqual({(u["username"] == "u" + str(u["id"]), u["domain"], u["reseller"]) for u in doc["users"]},
                         {(True, "N/A", "N/A")})
