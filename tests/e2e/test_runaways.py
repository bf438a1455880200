"""Outside programs that hang, flood or answer too much: the run ends within their time limit plus
a little, in bounded memory, and treats them as failing. The slow cases run side by side, each in
its own sandbox."""
import concurrent.futures
import json

from harness import Case, Fixture, Sandbox
from scenarios import HOUR, one_hour

TOOL = "/usr/sbin/brelladm"
PANEL = "/usr/share/qex-stats3/scripts/qexstats-morvo-helper"
GB_OF_ZEROS = "dd if=/dev/zero bs=1M count=1024 status=none"
MB_KB = 1024  # peak memory is measured in KB
TOOL_LIMIT = 15
PANEL_LIMIT = 30
STOPPED = ("%(util)s is disabled in the system. Please, run \"%(command)s\" to start the service",
           {"command": "service db_brell restart", "util": "MySQL brell"})


def side_by_side(function, cases):
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)) as pool:
        return list(pool.map(function, cases))


class BrellTool(Case):
    def run_tool(self, body):
        box = Sandbox(self)
        box.database(Fixture())
        box.script(TOOL, body)
        return box.run("-j", "--show", "cpu", measure_peak=True)

    def test_hanging_and_flooding_tools(self):
        timed_out = ("brelladm error: %(output)s", {"output": f"{TOOL} timed out after {TOOL_LIMIT}s"})
        cases = [
            # (tool body, warning and context, shortest and longest run in seconds)
            ("echo partial; sleep 600\n", timed_out, TOOL_LIMIT, TOOL_LIMIT + 5),
            # 1 GB of output before the marker: found, though none of it is kept.
            (f"{GB_OF_ZEROS}; echo \"can't connect to socket\"\n", STOPPED, 0, TOOL_LIMIT),
            (f"printf 'a warning\\n' >&2; {GB_OF_ZEROS} >&2; exit 1\n",
             ("brelladm error: %(output)s", "a warning\n\0"), 0, TOOL_LIMIT),
        ]
        results = side_by_side(self.run_tool, [body for body, *_ in cases])
        for (body, (warning, context), shortest, longest), r in zip(cases, results):
            with self.subTest(body=body):
                doc = r.doc
                self.assertEqual((doc["result"], doc["mySqlBrell"], doc["warning"]), ("success", "error", warning))
                if isinstance(context, dict):
                    self.assertEqual({k: v for k, v in doc["context"].items() if k != "__keys__"}, context)
                else:
                    # Standard error is quoted from its start, up to its cap.
                    output = doc["context"]["output"]
                    self.assertTrue(output.startswith(context), output[:100])
                    self.assertLessEqual(len(output), 64 * 1024)
                self.assertGreaterEqual(r.elapsed, shortest)
                self.assertLess(r.elapsed, longest)
                self.assertLess(r.peak_kb, 64 * MB_KB)


def user_record(name, uid):
    return json.dumps({"uid": uid, "username": name, "email": "", "locale": "en", "display_name": name,
                       "reseller": "res1", "domain": f"{name}.example"})


class PanelAnswers(Case):
    def setUp(self):
        super().setUp()
        self.box.database(one_hour())
        self.box.add_user("alice", 2001)
        self.box.add_user("bob", 2002)

    def oversize_answer(self, record):
        """A valid user-info answer of 300 MB, well past the 256 MiB cap: one record repeated."""
        path = f"{self.box.dir}/oversize.json"
        with open(path, "w") as f:
            f.write('{"users": [')
            chunk = (record + ",") * ((1 << 20) // len(record))
            for _ in range(300_000_000 // len(chunk)):
                f.write(chunk)
            f.write(record + '], "unresolved": []}')
        return path

    def test_answers_past_the_cap_become_empty_answers(self):
        alice = user_record("alice", 2001)
        good_info = json.dumps({"users": [json.loads(alice)], "unresolved": []})
        cases = [
            # (admins answer, user-info answer, (username, domain) of each account)
            ("echo '[\"bob\"]'", "cat /dev/zero", [("alice", "N/A")]),
            ("echo '[]'", f"cat {self.oversize_answer(alice)}", [("alice", "N/A"), ("bob", "N/A")]),
            ("cat /dev/zero", f"echo '{good_info}'", [("alice", "alice.example"), ("bob", "N/A")]),
        ]
        for admins, info, expected in cases:
            with self.subTest(admins=admins, info=info[:40]):
                self.box.script(PANEL, f"case \"$1\" in\n  admins) {admins} ;;\n  user-info-sys) {info} ;;\nesac\n")
                r = self.box.run("-j", "--show", "cpu", *HOUR, measure_peak=True)
                doc = r.doc
                self.assertEqual(doc["result"], "success")
                self.assertEqual([(u["username"], u["domain"]) for u in doc["users"]], expected)
                self.assertLess(r.elapsed, PANEL_LIMIT * 2 / 3)  # the cap, not the time limit, ended it
                self.assertLess(r.peak_kb, 320 * MB_KB)
