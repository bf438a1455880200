"""Every document is valid UTF-8 JSON, whatever bytes the texts it carries arrived with: each
invalid sequence is written as U+FFFD."""
import json
import os

from harness import Case, Fixture
from scenarios import HOUR, one_hour

PANEL = "/usr/share/qex-stats3/scripts/qexstats-morvo-helper"
R = "\ufffd"
FAULT_LIST = "any, cpu, io, iops, ep, nproc, pmem, vmem"


def arg(raw):
    """A command-line word holding exactly these bytes."""
    return os.fsdecode(raw)


class InvalidUtf8(Case):
    def document(self, *args, **kwargs):
        """The output, read as strictly as a careful caller reads it."""
        r = self.box.run(*args, binary=True, **kwargs)
        self.assertEqual(r.code, 0, r.stderr)
        text = r.stdout.decode("utf-8", errors="strict")
        self.assertTrue(text.endswith("\n") and text.count("\n") == 1, repr(text))
        return json.loads(text)

    def test_arguments_echoed_in_error_documents(self):
        cases = [
            (["--by-fault", arg(b"\xff")], f'"{R}" is an invalid --by-fault; must be one of: {FAULT_LIST}'),
            (["--by-fault", arg(b"cpu\xc3")], f'"cpu{R}" is an invalid --by-fault; must be one of: {FAULT_LIST}'),
            (["--by-usage", arg(b"\xed\xa0\x80io")], f'"{R * 3}io" is an invalid --by-usage; must be one of: '
                                                     "cpu, mysql_cpu, io, mysql_io, iops, ep, nproc, pmem, vmem"),
            (["--order-by", arg(b"\xc0\xafcpu")], f'"{R * 2}cpu" is an invalid --order-by; must be one of: any_faults'),
            (["--time-unit", arg(b"5\xf4\x90\x80\x80")], f"Invalid --time-unit value: 5{R * 4}"),
            (["--period", arg(b"5\xe2\x82")], f"Unknown period unit '{R}' in 5{R}"),
            (["--from", arg(b"2024-03-01 \x80")], f"Cannot parse datetime: 2024-03-01 {R}. Expected YYYY-MM-DD"),
            (["--for-reseller", arg(b"res\xfe\xff"), "--id", "7"],
             f"Permission denied. User with id 7 does not belong reseller `res{R}{R}`"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                doc = self.document("-j", *args)
                self.assertTrue(doc["result"].startswith(message), doc["result"])

    def test_show_word_becomes_a_key_of_a_success_document(self):
        self.box.database(one_hour())
        doc = self.document("-j", "--show", arg(b"cpu,d\xffisk\xe2\x82\xac"), "--limit", "1", *HOUR)
        self.assertEqual(doc["result"], "success")
        [user] = doc["users"]
        self.assertEqual(sorted(user["usage"]), ["cpu", f"d{R}isk\u20ac"])

    def test_account_names_and_a_panel_answer_with_invalid_bytes(self):
        self.box.database(one_hour())
        self.box.write("/etc/passwd", b"root:x:0:0::/root:/bin/sh\nal\xffice:x:2001:2001::/nonexistent:/bin/false\n"
                                      b"b\xc3\xb6b:x:2002:2002::/nonexistent:/bin/false\n")
        # A panel answer with raw invalid bytes is not JSON: it counts as no answer.
        self.box.write(PANEL, b"#!/bin/sh\ncase \"$1\" in admins) echo '[]' ;; *) printf '"
                       b"{\"users\": [{\"uid\": 2002, \"username\": \"b\\377b\", \"email\": \"\", \"locale\": \"\", "
                       b"\"display_name\": \"\", \"reseller\": \"r\", \"domain\": \"d\"}], \"unresolved\": []}' ;; esac\n",
                       mode=0o755)
        doc = self.document("-j", "--show", "cpu", *HOUR)
        # An account name that is not UTF-8 names no one.
        self.assertEqual([(u["id"], u["username"], u["domain"]) for u in doc["users"]],
                         [(2001, "N/A", "N/A"), (2002, "b\u00f6b", "N/A")])

    def test_configuration_with_invalid_bytes(self):
        plain = self.box.database(one_hour(), "/var/qex/plain.db")
        os.rename(plain, os.path.join(os.path.dirname(plain), "st\u00e4ts.db"))
        cases = [
            ("st\u00e4ts.db".encode(), "success"),
            (b"st\xe4ts.db", "Failed to load config"),  # the Latin-1 spelling: not UTF-8 text
            (b"miss\xff.db", "Failed to load config"),
        ]
        for name, result in cases:
            with self.subTest(name=name):
                self.box.write("/etc/sysconfig/qexstats2", b"sqlite_db_path=/var/qex/" + name + b"\n")
                self.assertEqual(self.document("-j", "--show", "cpu", *HOUR)["result"], result)

    def test_brell_tool_error_text(self):
        self.box.database(Fixture())
        self.box.script("/usr/sbin/brelladm", "printf 'disk \\377 full\\n' >&2; exit 1\n")
        doc = self.document("-j", "--show", "cpu")
        self.assertEqual((doc["mySqlBrell"], doc["context"]), ("error", {"output": f"disk {R} full"}))
