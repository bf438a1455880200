"""The Prometheus text through a real node_exporter: its textfile collector on 127.0.0.1 reads the
file, and what a scrape returns holds the JSON document's figures of the same report."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request

from harness import SOURCE_DIR, Case
from other_formats import parse_prometheus, prometheus_series
from scenarios import F, HOUR, one_hour

EXPORTER = shutil.which("prometheus-node-exporter")
PANEL = "/usr/share/qex-stats3/scripts/qexstats-morvo-helper"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TextfileCollector(Case):
    def setUp(self):
        super().setUp()
        if EXPORTER is None:
            self.fail("prometheus-node-exporter is not installed (scripts/setup installs it)")
        self.box.database(one_hour())
        self.box.add_user("alice", 2001)
        answer = {"users": [{"uid": 2001, "username": 'al"i\\ce\x1b[1m', "email": "", "locale": "",
                             "display_name": "", "reseller": "res\n1", "domain": "a.example"}], "unresolved": []}
        self.box.write("/usr/share/qex-stats3/answer.json", json.dumps(answer))
        self.box.script(PANEL, 'case "$1" in admins) echo "[]" ;; *) cat /usr/share/qex-stats3/answer.json ;; esac\n')
        self.dir = tempfile.mkdtemp(prefix="tessaro-textfile-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def scrape(self):
        """Starts node_exporter with the textfile collector alone and returns one scrape's text."""
        for _ in range(5):  # another process may take the free port first
            port = free_port()
            proc = subprocess.Popen([EXPORTER, f"--web.listen-address=127.0.0.1:{port}", "--collector.disable-defaults",
                                     "--collector.textfile", f"--collector.textfile.directory={self.dir}"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and proc.poll() is None:
                    try:
                        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
                            return r.read().decode()
                    except OSError:
                        time.sleep(0.1)
            finally:
                proc.terminate()
                proc.wait(timeout=10)
        self.fail("node_exporter did not answer")

    def test_a_scrape_holds_the_documents_figures(self):
        r = self.box.run("--format", "prometheus", *HOUR)
        self.assertEqual(r.code, 0, r.stderr)
        doc = self.box.run("-j", *HOUR).doc
        with open(os.path.join(self.dir, "tessaro.prom"), "w") as f:
            f.write(r.stdout)
        samples, _ = parse_prometheus(self.scrape())
        self.assertEqual(samples[("node_textfile_scrape_error", frozenset())], 0)
        ours = {k: v for k, v in samples.items() if k[0].startswith("tessaro_")}
        expected = prometheus_series(doc)
        expected[("tessaro_report_window_seconds", frozenset())] = 3600
        expected[("tessaro_report_window_end_timestamp_seconds", frozenset())] = F + 3600
        expected[("tessaro_report_data_end_timestamp_seconds", frozenset())] = F + 120
        ours.pop(("tessaro_report_data_age_seconds", frozenset()))
        self.assertEqual(ours.keys(), expected.keys())
        for k, v in expected.items():
            self.assertAlmostEqual(ours[k], v, places=9, msg=k)
        # The names came through the collector as the program wrote them.
        self.assertIn(("tessaro_account_info", frozenset({"id": "2001", "username": 'al"i\\\\ce\\x1b[1m',
                                                          "reseller": "res\\x0a1", "domain": "a.example"}.items())),
                      ours)


class ReadmeRules(Case):
    def test_the_readmes_alerting_rules_pass_promtool(self):
        with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        start = readme.index("```yaml\ngroups:\n") + len("```yaml\n")
        rules = readme[start:readme.index("```", start)]
        self.assertIn("tessaro_report_data_end_timestamp_seconds", rules)
        self.assertIn("tessaro_account_limit_faults_total", rules)
        path = os.path.join(tempfile.mkdtemp(prefix="tessaro-rules-"), "rules.yml")
        self.addCleanup(shutil.rmtree, os.path.dirname(path), True)
        with open(path, "w") as f:
            f.write(rules)
        r = subprocess.run(["promtool", "check", "rules", path], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("SUCCESS: 3 rules found", r.stdout)
