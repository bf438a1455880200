"""Checks the manual page and the bash completion script against the options the program declares,
and what an installation of the program's package holds."""
import filecmp
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BIN = os.environ.get("TESSARO_BIN", "")
SOURCE = os.environ.get("TESSARO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
MAN_PAGE = os.path.join(SOURCE, "man", "tessaro-statistics.1")
COMPLETION = os.path.join(SOURCE, "completion", "tessaro-statistics")
BUILD = os.environ.get("TESSARO_BUILD_DIR", "")
CMAKE = os.environ.get("TESSARO_CMAKE", "cmake")

# Accepted by the parser but left out of --help, so --help cannot reveal them.
HIDDEN_ALIASES = {"--server-id": "--server_id"}

# One option line of --help: names, then an optional value name with an optional default,
# then an optional ellipsis for options that take several words.
HELP_LINE = re.compile(r"^  (-[-\w,]+)(?: ([A-Z_]+)(?:=(\S+))?)?( \.\.\.)?(?:\s|$)")


def run_program(*args):
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "TZ": "UTC"}
    return subprocess.run([BIN, *args], capture_output=True, text=True, env=env, timeout=60)


def declared_options():
    """The options of --help: a list of (names, value name, default, takes several words)."""
    out = run_program("--help")
    assert out.returncode == 0, out.stderr
    options = []
    for line in out.stdout.splitlines():
        m = HELP_LINE.match(line)
        if m:
            default = m.group(3)
            if default and default.startswith("[") and default.endswith("]"):
                default = default[1:-1]
            options.append((m.group(1).split(","), m.group(2), default, bool(m.group(4))))
    return options, out.stdout


def program_choices(option):
    """The accepted values of a choice option, as the program's own error message lists them."""
    out = run_program("--json", option, "no-such-value")
    result = json.loads(out.stdout)["result"]
    m = re.search(r"must be one of: (.*)$", result)
    assert m, result
    return m.group(1).split(", ")


def usage_choices(option):
    """The accepted values of an option that the parser checks, as its usage error lists them."""
    out = run_program(option, "no-such-value")
    assert out.returncode == 2, out
    m = re.search(r"is not one of: (.*)$", out.stderr.splitlines()[0])
    assert m, out.stderr
    return m.group(1).split(", ")


def render_man(*extra):
    return subprocess.run(["groff", "-man", *extra, MAN_PAGE], capture_output=True, text=True, timeout=60)


class Options(unittest.TestCase):
    def test_help_lists_the_options_this_test_relies_on(self):
        options, _ = declared_options()
        names = {n for names, *_ in options for n in names}
        # Guards the parsing of --help: an empty list would make every check below pass.
        for name in ("-h", "--help", "-V", "--version", "-j", "--json", "--show", "--for-reseller"):
            self.assertIn(name, names)

    def test_hidden_aliases_are_accepted_by_the_program(self):
        for alias in HIDDEN_ALIASES:
            # A parsed command line ends in a document (status 0); a usage error ends with 2.
            self.assertEqual(run_program("--json", alias, "x").returncode, 0, alias)


@unittest.skipUnless(shutil.which("groff"), "groff is not installed")
class ManPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        out = render_man("-Tascii", "-P-cbou", "-rLL=200n")
        assert out.returncode == 0, out.stderr
        cls.text = out.stdout
        section = re.search(r"^OPTIONS\n(.*?)^\S", cls.text, re.S | re.M)
        assert section, "the page has no OPTIONS section"
        # Each entry: a tag line indented by 7 columns, then its indented paragraph.
        cls.entries = {}
        for tag, body in re.findall(r"^ {7}(-.*)\n((?:^(?: {8,}.*)?\n)*)", section.group(1), re.M):
            cls.entries[tag] = " ".join(body.split())

    def entry_for(self, names):
        for tag, body in self.entries.items():
            words = re.findall(r"-[-\w]+|\S+", tag.replace(",", " "))
            if set(names) <= set(words):
                return tag, body
        self.fail(f"no entry in OPTIONS for {names}")

    def test_every_declared_option_has_an_entry_with_its_value_name_and_default(self):
        options, _ = declared_options()
        for names, value, default, several in options:
            with self.subTest(option=names):
                tag, body = self.entry_for(names)
                if value:
                    self.assertIn(value, tag.split())
                self.assertEqual(tag.rstrip().endswith("..."), several, tag)
                if default:
                    self.assertIn(f"Default: {default}.", body)
                elif value:
                    self.assertIn("No default", body)

    def test_choice_lists_are_documented_in_full(self):
        for option in ("--by-fault", "--by-usage", "--order-by"):
            with self.subTest(option=option):
                _, body = self.entry_for([option])
                self.assertIn(", ".join(program_choices(option)), body)
        for option in ("--format", "--color"):
            with self.subTest(option=option):
                _, body = self.entry_for([option])
                self.assertIn(", ".join(usage_choices(option)), body)

    def test_the_readme_lists_every_format(self):
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        listed = re.search(r"`--format ([a-z|]+)` picks the report's form", readme)
        self.assertTrue(listed, "the README's list of formats")
        self.assertEqual(listed.group(1).split("|"), usage_choices("--format"))

    def test_show_columns_are_documented_in_full(self):
        _, help_text = declared_options()
        listed = re.search(r"columns to show \(([^)]*)\)", help_text).group(1).split(", ")
        _, body = self.entry_for(["--show"])
        documented = re.search(r"each record shows: (.*?), or all,", body)
        self.assertTrue(documented, body)
        self.assertEqual(sorted(documented.group(1).split(", ") + ["all"]), sorted(listed))

    def test_hidden_aliases_are_documented(self):
        for alias, name in HIDDEN_ALIASES.items():
            _, body = self.entry_for([name])
            self.assertIn(alias, body)

    def test_renders_without_warnings(self):
        for extra in ([], ["-Tutf8", "-rLL=80n"], ["-Tascii", "-rLL=65n"]):
            with self.subTest(options=extra):
                out = subprocess.run(["groff", "-ww", "-z", "-man", *extra, MAN_PAGE],
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual((out.returncode, out.stderr), (0, ""))

    @unittest.skipUnless(shutil.which("man"), "man is not installed")
    def test_man_shows_it_without_warnings(self):
        env = dict(os.environ, MANWIDTH="80", LANG="C.UTF-8")
        out = subprocess.run(["man", "--warnings", "-l", MAN_PAGE], capture_output=True, text=True,
                             env=env, timeout=60)
        self.assertEqual((out.returncode, out.stderr), (0, ""))
        self.assertIn("EXIT STATUS", out.stdout)


@unittest.skipUnless(shutil.which("bash"), "bash is not installed")
class Completion(unittest.TestCase):
    def complete(self, *words):
        """COMPREPLY for the command line `words`, the last word being the one under the cursor."""
        script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
                  '_tessaro_statistics; printf "%s\\n" "${COMPREPLY[@]}"')
        out = subprocess.run(["bash", "--norc", "-c", script, "bash", COMPLETION, "tessaro-statistics", *words],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual((out.returncode, out.stderr), (0, ""))
        return [w for w in out.stdout.split("\n") if w]

    def accepted(self, option, value):
        """The program's verdict on a value: its document's result must not be a parse error of it."""
        out = run_program("--json", option, value)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout)["result"]

    def test_registers_for_the_command(self):
        out = subprocess.run(["bash", "--norc", "-c", 'source "$1"; complete -p tessaro-statistics', "bash", COMPLETION],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.stdout.strip(), "complete -F _tessaro_statistics tessaro-statistics")

    def test_offers_exactly_the_declared_options(self):
        options, _ = declared_options()
        names = {n for names, *_ in options for n in names} | set(HIDDEN_ALIASES)
        self.assertEqual(set(self.complete("-")), names)
        self.assertEqual(set(self.complete("--j")), {"--json"})

    def test_choice_values_follow_the_program(self):
        for option in ("--by-fault", "--by-usage", "--order-by"):
            with self.subTest(option=option):
                self.assertEqual(self.complete(option, ""), program_choices(option))
        for option in ("--format", "--color"):
            with self.subTest(option=option):
                self.assertEqual(self.complete(option, ""), usage_choices(option))
        self.assertEqual(self.complete("-o", "nproc"), ["nproc", "nproc_faults"])
        self.assertEqual(self.complete("--by-fault", "=", "i"), ["io", "iops"])

    def test_show_words_follow_the_help_text(self):
        _, help_text = declared_options()
        listed = re.search(r"columns to show \(([^)]*)\)", help_text).group(1).split(", ")
        self.assertEqual(sorted(self.complete("--show", "")), sorted(listed))
        # --show takes several words, and words may be joined by commas; "all" counts only alone.
        self.assertEqual(sorted(self.complete("--show", "cpu", "")), sorted(listed))
        self.assertEqual(self.complete("--show", "cpu,io,m"), ["cpu,io,mysql"])
        self.assertNotIn("cpu,all", self.complete("--show", "cpu,"))
        self.assertIn("--json", self.complete("--show", "cpu", "-"))

    def test_period_values_are_the_help_examples_and_all_accepted(self):
        _, help_text = declared_options()
        examples = re.search(r"time period \(([^)]*)\)", help_text).group(1).split(", ")
        offered = self.complete("--period", "")
        self.assertTrue(set(examples) <= set(offered), offered)
        for value in offered:
            with self.subTest(period=value):
                result = self.accepted("--period", value)
                self.assertFalse(result.startswith(("Invalid period", "Unknown period unit")), result)

    def test_time_units_include_dynamic_and_are_all_accepted(self):
        offered = self.complete("--time-unit", "")
        self.assertTrue({"dynamic", "dyn"} <= set(offered), offered)
        for value in offered:
            with self.subTest(time_unit=value):
                self.assertNotEqual(self.accepted("--time-unit", value), f"Invalid --time-unit value: {value}")

    def test_value_of_a_single_word_option_is_followed_by_options(self):
        self.assertIn("--show", self.complete("--period", "1h", ""))
        self.assertEqual(self.complete("--limit", ""), [])


@unittest.skipUnless(BUILD, "TESSARO_BUILD_DIR names no build tree")
class Installation(unittest.TestCase):
    def test_the_package_holds_the_documents(self):
        with tempfile.TemporaryDirectory() as prefix:
            out = subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix, "--component", "base"],
                                 capture_output=True, text=True, timeout=300)
            self.assertEqual(out.returncode, 0, out.stderr)
            docs = os.path.join(prefix, "share", "doc", "tessaro-statistics")
            for name, source in (("LICENSE", "LICENSE"), ("README.md", "README.md"),
                                 ("tessaro-statistics.schema.json", os.path.join("doc", "tessaro-statistics.schema.json"))):
                with self.subTest(document=name):
                    installed = os.path.join(docs, name)
                    self.assertTrue(os.path.isfile(installed), sorted(os.listdir(docs)))
                    self.assertTrue(filecmp.cmp(installed, os.path.join(SOURCE, source), shallow=False))


if __name__ == "__main__":
    unittest.main()
