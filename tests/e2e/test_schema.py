"""The published JSON Schema of the document: a sound draft 2020-12 schema that accepts every form
the program writes and rejects documents that differ from them. (The harness validates every
document of every other test against it as well.)"""
import copy
import json
import os
import types
import unittest

import document_schema
import harness
from harness import Case
from scenarios import F as HOUR_START, HOUR, RESELLER_CONTAINER, one_hour

BRELL_HELPER = "/usr/share/qex-stats3/scripts/qexstats-brell-helper"
BRELL_CONFIG = "/etc/container/mysql-brell.xml"
BRELL_TOOL = "/usr/sbin/brelladm"

# The keywords of the draft 2020-12 vocabularies; any other key in a schema is silently ignored by
# validators, so a misspelt keyword would loosen the schema without anyone noticing.
KEYWORDS = {
    "$schema", "$id", "$ref", "$anchor", "$dynamicRef", "$dynamicAnchor", "$vocabulary", "$comment", "$defs",
    "prefixItems", "items", "contains", "additionalProperties", "properties", "patternProperties",
    "dependentSchemas", "propertyNames", "if", "then", "else", "allOf", "anyOf", "oneOf", "not",
    "unevaluatedItems", "unevaluatedProperties",
    "type", "const", "enum", "multipleOf", "maximum", "exclusiveMaximum", "minimum", "exclusiveMinimum",
    "maxLength", "minLength", "pattern", "maxItems", "minItems", "uniqueItems", "maxContains", "minContains",
    "maxProperties", "minProperties", "required", "dependentRequired",
    "title", "description", "default", "deprecated", "readOnly", "writeOnly", "examples",
    "format", "contentEncoding", "contentMediaType", "contentSchema",
}
ONE_SCHEMA = {"items", "contains", "additionalProperties", "propertyNames", "if", "then", "else", "not",
              "unevaluatedItems", "unevaluatedProperties", "contentSchema"}
SCHEMA_MAPS = {"properties", "patternProperties", "dependentSchemas", "$defs"}
SCHEMA_LISTS = {"prefixItems", "allOf", "anyOf", "oneOf"}


def subschemas(schema, path="#"):
    """Every schema inside `schema` with its location, `schema` itself first."""
    yield path, schema
    if not isinstance(schema, dict):
        return
    for key, value in schema.items():
        if key in ONE_SCHEMA:
            yield from subschemas(value, f"{path}/{key}")
        elif key in SCHEMA_MAPS:
            for name, sub in value.items():
                yield from subschemas(sub, f"{path}/{key}/{name}")
        elif key in SCHEMA_LISTS:
            for i, sub in enumerate(value):
                yield from subschemas(sub, f"{path}/{key}/{i}")


def schema_problems(schema):
    """What is wrong with a schema: not draft 2020-12, not valid against the draft's metaschema
    (formats such as "regex" asserted), unknown keywords, references that lead nowhere."""
    try:
        checker = document_schema.validator(schema)
    except ValueError as e:
        return [str(e)]
    meta = document_schema.Draft202012Validator(document_schema.Draft202012Validator.META_SCHEMA,
                                                format_checker=document_schema.jsonschema.draft202012_format_checker)
    problems = [f"metaschema: {e.message}" for e in meta.iter_errors(schema)]
    for path, sub in subschemas(schema):
        if not isinstance(sub, dict):
            continue
        problems += [f"{path}: unknown keyword {k!r}" for k in sorted(set(sub) - KEYWORDS)]
        if "$ref" in sub:
            try:
                checker.resolver.resolve(sub["$ref"])
            except document_schema.jsonschema.exceptions.RefResolutionError as e:
                problems.append(f"{path}: {e}")
    return problems


class TheSchema(unittest.TestCase):
    def test_is_a_sound_draft_2020_12_schema(self):
        self.assertEqual(schema_problems(document_schema.load_schema()), [])

    def test_finds_mistakes_in_a_schema(self):
        def typo(s):
            s["$defs"]["accountRecord"]["additionalproperties"] = s["$defs"]["accountRecord"].pop("additionalProperties")

        def bad_pattern(s):
            s["$defs"]["columnName"]["pattern"] = "^[a-z"

        def dangling_ref(s):
            s["$defs"]["summaryDocument"]["properties"]["users"]["items"]["else"]["$ref"] = "#/$defs/acountRecord"

        def other_draft(s):
            s["$schema"] = "http://json-schema.org/draft-07/schema#"

        def wrong_type_name(s):
            s["$defs"]["int64"]["type"] = "int"

        for mistake in (typo, bad_pattern, dangling_ref, other_draft, wrong_type_name):
            with self.subTest(mistake=mistake.__name__):
                schema = document_schema.load_schema()
                mistake(schema)
                self.assertNotEqual(schema_problems(schema), [])

    def test_records_are_tested_only_for_what_their_value_class_keeps(self):
        # document_schema validates one record per value class; that is exact only while the
        # schema tests no more of a value inside a record than value_class() keeps.
        schema = document_schema.load_schema()
        checker = document_schema.validator(schema)
        allowed_bounds = {"minimum": document_schema.INT64_MIN, "maximum": document_schema.INT64_MAX}
        beyond_the_class = {"exclusiveMinimum", "exclusiveMaximum", "multipleOf", "pattern", "minLength",
                            "maxLength", "format", "minItems", "maxItems", "uniqueItems", "contains", "minContains",
                            "maxContains", "prefixItems", "$dynamicRef", "unevaluatedItems"}
        for key in document_schema.RECORD_LISTS:
            for form in ("summaryDocument", "historyDocument", "fleetDocument"):
                lists = schema["$defs"][form]["properties"]
                if key in lists:
                    self.assertLessEqual(set(lists[key]), {"description", "type", "items"}, (form, key))
        todo = ["#/$defs/accountRecord", "#/$defs/resellerRecord", "#/$defs/bucketRecord", "#/$defs/serverRecord",
                "#/$defs/fleetAccountRecord"]
        done = set()
        while todo:
            ref = todo.pop()
            if ref in done:
                continue
            done.add(ref)
            for path, sub in subschemas(checker.resolver.resolve(ref)[1], ref):
                if not isinstance(sub, dict) or "/propertyNames" in path:  # keys are kept as they are
                    continue
                with self.subTest(path=path):
                    self.assertFalse(set(sub) & beyond_the_class)
                    for keyword, bound in allowed_bounds.items():
                        self.assertEqual(sub.get(keyword, bound), bound, keyword)
                    for value in [sub["const"]] if "const" in sub else sub.get("enum", []):
                        self.assertTrue(type(value) in (int, float) and value == 0, value)
                if "$ref" in sub:
                    todo.append(sub["$ref"])
        self.assertGreater(len(done), 10)

    def test_value_classes_tell_apart_what_the_schema_can(self):
        different = [(1, 1.0), (True, 1), (False, 0), (None, 0), (0, 1), (0.0, 1.0), (-1, 1), (-2.5, 2.5),
                     (2 ** 63, 2 ** 63 - 1), (-2 ** 63 - 1, -2 ** 63), ("1", 1), ({"a": 1}, {"b": 1}),
                     ({"a": 1, "b": 1}, {"b": 1, "a": 1}), ([1], [1, 1]), ({"a": [1]}, {"a": {"0": 1}})]
        alike = [("alice", ""), (2001, 1), (-5, -7), (12.346, 4096.0), (-0.0, 0.0), ({"a": 3}, {"a": 9})]
        for a, b in different:
            with self.subTest(different=(a, b)):
                self.assertNotEqual(document_schema.value_class(a), document_schema.value_class(b))
        for a, b in alike:
            with self.subTest(alike=(a, b)):
                self.assertEqual(document_schema.value_class(a), document_schema.value_class(b))

    def test_describes_every_figure(self):
        # The units are part of the contract: every figure of a known column says what it measures.
        defs = document_schema.load_schema()["$defs"]
        for part in ("usageMap", "limitMap"):
            for column, figures in defs[part]["properties"].items():
                for source, figure in figures["properties"].items():
                    with self.subTest(part=part, column=column, source=source):
                        self.assertGreater(len(figure.get("description", "")), 10)


def usage_of(doc, index=0, key="users"):
    return doc[key][index]["usage"]


def rename(obj, old, new):
    obj[new] = obj.pop(old)


# (form, what differs, change): each change turns a real document into one the program never writes.
MUTATIONS = [
    ("summary", "a top-level key renamed", lambda d: rename(d, "users", "accounts")),
    ("summary", "a record key renamed", lambda d: rename(d["users"][0], "username", "user_name")),
    ("summary", "a column renamed", lambda d: rename(d["users"][0]["usage"], "vmem", "mem")),
    ("summary", "a source renamed", lambda d: rename(d["users"][0]["limits"]["ep"], "qex", "QEX")),
    ("summary", "the timestamp missing", lambda d: d.pop("timestamp")),
    ("summary", "the brell status missing", lambda d: d.pop("mySqlBrell")),
    ("summary", "a record key missing", lambda d: d["users"][0].pop("domain")),
    ("summary", "a reseller's name missing", lambda d: d["resellers"][0].pop("name")),
    ("summary", "a column missing from the faults", lambda d: d["users"][0]["faults"].pop("vmem")),
    ("summary", "a column missing from the limits", lambda d: d["users"][0]["limits"].pop("nproc")),
    ("summary", "a MySQL figure missing", lambda d: d["users"][0]["limits"]["io"].pop("mysql")),
    ("summary", "an extra top-level key", lambda d: d.update(version="3.0.0")),
    ("summary", "an extra record key", lambda d: d["users"][0].update(email="alice@example.com")),
    ("summary", "an extra source", lambda d: d["users"][0]["usage"]["ep"].update(mysql=0)),
    ("summary", "a MySQL figure in a reseller record", lambda d: d["resellers"][0]["usage"]["cpu"].update(mysql=0.0)),
    ("summary", "a history list as well", lambda d: d.update(user=[])),
    ("summary", "a warning without an error", lambda d: d.update(warning="careful")),
    ("summary", "an unknown brell status", lambda d: d.update(mySqlBrell="running")),
    ("summary", "an id as text", lambda d: d["users"][0].update(id="2001")),
    ("summary", "an id written as a float", lambda d: d["users"][0].update(id=2001.0)),
    ("summary", "a fault count written as a float", lambda d: d["users"][0]["faults"]["cpu"].update(qex=3.0)),
    ("summary", "the MySQL I/O written as a float", lambda d: usage_of(d)["io"].update(mysql=3670016.5)),
    ("summary", "a figure as text", lambda d: usage_of(d)["cpu"].update(qex="2.0")),
    ("summary", "a null name", lambda d: d["users"][1].update(username=None)),
    ("summary", "an id beyond 64 bits", lambda d: d["users"][0].update(id=2 ** 63)),
    ("summary", "a timestamp written as a float", lambda d: d.update(timestamp=float(d["timestamp"]))),
    ("summary", "a column in upper case", lambda d: [rename(d["users"][0][m], "ep", "EP") for m in
                                                      ("usage", "limits", "faults")]),
    ("summary", "the users as an object", lambda d: d.update(users={"2001": d["users"][0]})),
    ("unknown column", "a figure for an unknown column", lambda d: usage_of(d)["disk"].update(qex=1.0)),
    ("unknown column", "faults for an unknown column", lambda d: d["users"][0]["faults"]["disk"].update(qex=2)),
    ("mysql only", "faults without container columns", lambda d: d["users"][0].update(faults={})),
    ("mysql only", "a container figure in a MySQL-only run", lambda d: usage_of(d)["cpu"].update(qex=1.5)),
    ("mysql only", "a column beside the MySQL figures", lambda d: usage_of(d).update(ep={"qex": 0.0})),
    ("history", "a bucket key renamed", lambda d: rename(d["user"][0], "to", "until")),
    ("history", "a bucket key missing", lambda d: d["user"][0].pop("from")),
    ("history", "an extra bucket key", lambda d: d["user"][0].update(id=2001)),
    ("history", "a bucket start as text", lambda d: d["user"][0].update({"from": str(d["user"][0]["from"])})),
    ("history", "the summary lists as well", lambda d: d.update(users=[], resellers=[])),
    ("error", "an error with account lists", lambda d: d.update(users=[], resellers=[])),
    ("error", "an error with a history list", lambda d: d.update(user=[])),
    ("error", "an error that says success", lambda d: d.update(result="success")),
    ("error", "an error with an extra key", lambda d: d.update(cause="no such file")),
    ("denial", "a denial with account lists", lambda d: d.update(users=[], resellers=[])),
    ("denial", "a denial with a history list", lambda d: d.update(user=[])),
    ("reseller denial", "a denial with account lists", lambda d: d.update(users=[], resellers=[])),
    ("brell stopped", "the context missing", lambda d: d.pop("context")),
    ("brell stopped", "the warning missing", lambda d: d.pop("warning")),
    ("brell stopped", "an extra context key", lambda d: d["context"].update(output="")),
    ("brell stopped", "a context value that is no text", lambda d: d["context"].update(util=1)),
    ("fleet", "the brell status of one host", lambda d: d.update(mySqlBrell="disabled")),
    ("fleet", "the window missing", lambda d: d.pop("window")),
    ("fleet", "a server record without its server", lambda d: d["servers"][0].pop("server")),
    ("fleet", "a server's count as a float", lambda d: d["servers"][0].update(accounts=2.0)),
    ("fleet", "a server's flag as a number", lambda d: d["servers"][0].update(stopped=0)),
    ("fleet", "a server summing a column it only counts", lambda d: usage_of(d, 0, "servers").update(ep={"qex": 1.0})),
    ("fleet", "an account without its server", lambda d: d["users"][0].pop("server")),
    ("fleet", "a reseller list as well", lambda d: d.update(resellers=[])),
    ("fleet", "a MySQL figure in a fleet account", lambda d: usage_of(d)["cpu"].update(mysql=0.0)),
    ("brell stopped", "the warning of another failure", lambda d: d.update(warning="brelladm error: %(output)s")),
    ("brell stopped", "a warning with a status that is no error", lambda d: d.update(mySqlBrell="enabled")),
    ("cursor", "the cursor's end missing", lambda d: d["cursor"].pop("to")),
    ("cursor", "a cursor as one number", lambda d: d.update(cursor=d["cursor"]["to"])),
    ("cursor", "an extra cursor key", lambda d: d["cursor"].update(file="/var/lib/tessaro/cursor")),
    ("streak", "a streak's count missing", lambda d: d["users"][0]["streak"].pop("buckets")),
    ("streak", "a streak's start as text", lambda d: d["users"][0]["streak"].update(first="2024-03-01")),
    ("streak", "a streak in a history bucket", lambda d: d.update(user=[], users=None)),
]



def reversed_keys(obj):
    items = list(obj.items())
    obj.clear()
    obj.update(reversed(items))


def moved_to_end(obj, key):
    obj[key] = obj.pop(key)


# (form, what is out of order, change): the same keys and values in an order the program never writes.
REORDERINGS = [
    ("summary", "the top level", lambda d: moved_to_end(d, "users")),
    ("summary", "a record", lambda d: reversed_keys(d["users"][0])),
    ("summary", "a reseller record", lambda d: moved_to_end(d["resellers"][0], "faults")),
    ("summary", "the usage of a record", lambda d: moved_to_end(d["users"][1]["usage"], "cpu")),
    ("summary", "the sources of a column", lambda d: reversed_keys(d["users"][0]["limits"]["io"])),
    ("history", "a bucket", lambda d: moved_to_end(d["user"][1], "from")),
    ("error", "the top level", lambda d: moved_to_end(d, "timestamp")),
    ("cursor", "the cursor before the brell status", lambda d: moved_to_end(d, "mySqlBrell")),
    ("streak", "a record's streak", lambda d: moved_to_end(d["users"][0], "streak")),
    ("brell stopped", "the context", lambda d: reversed_keys(d["context"])),
    ("brell stopped", "the warning after the context", lambda d: moved_to_end(d, "warning")),
    ("fleet", "the top level", lambda d: moved_to_end(d, "servers")),
    ("fleet", "a server record", lambda d: moved_to_end(d["servers"][0], "accounts")),
]


class RealDocuments(Case):
    """Documents the binary writes, each accepted as written and rejected once changed."""

    def setUp(self):
        super().setUp()
        self.box.database(one_hour())
        self.box.add_user("alice", 2001)
        self.box.add_user("bob", 2002)

    def documents(self):
        """One real document of every form, by name."""
        runs = {
            "error": (["--time-unit", "5M"], {}),
            "denial": ([*HOUR], {"container_root": True}),
            "reseller denial": (["--for-reseller", "res1", "--id", "7", *HOUR], {}),
        }
        docs = {name: self.box.run("-j", *args, **kw).doc for name, (args, kw) in runs.items()}
        docs["unknown column"] = self.box.run("-j", "--show", "cpu,disk", *HOUR).doc
        # Two different invalid bytes both read U+FFFD: one column, not a duplicate key.
        docs["invalid column names"] = self.box.run("-j", "--show", os.fsdecode(b"\xff,\xfe,cpu"), *HOUR).doc
        self.box.write(BRELL_CONFIG, "<brell/>\n")
        self.box.script(BRELL_HELPER, """echo '{"bob": {"cpu": 300, "io": 2}}'\n""")
        docs["summary"] = self.box.run("-j", *HOUR).doc
        docs["mysql only"] = self.box.run("-j", "--show", "mysql", *HOUR).doc
        docs["history"] = self.box.run("-j", "--id", "2001", *HOUR).doc
        self.box.mkdir("/var/lib/tessaro")
        docs["cursor"] = self.box.run("-j", "--since-cursor", "/var/lib/tessaro/cursor", "--settle", "0").doc
        docs["streak"] = self.box.run("-j", *HOUR, "--time-unit", "10m", "--streak", "1/6").doc
        docs["fleet"] = self.box.run("-j", "--all-servers", "--show", "cpu,ep,io", *HOUR).doc
        self.box.script(BRELL_TOOL, "echo \"can't connect to socket\"; exit 1\n")
        docs["brell stopped"] = self.box.run("-j", "--show", "cpu", *HOUR).doc
        return {name: harness.strip_order(doc) for name, doc in docs.items()}

    def test_every_form_is_accepted_and_every_change_rejected(self):
        docs = self.documents()
        # The documents hold what the changes below work on.
        self.assertEqual(docs["error"]["result"], "Invalid --time-unit value: 5M")
        self.assertEqual(docs["denial"]["result"], "Permission denied")
        self.assertTrue(docs["reseller denial"]["result"].startswith("Permission denied. User with id 7"))
        self.assertEqual([u["id"] for u in docs["summary"]["users"]], [2001, 2002, 2004])
        self.assertEqual([r["id"] for r in docs["summary"]["resellers"]], [RESELLER_CONTAINER])
        self.assertIn("mysql", usage_of(docs["summary"])["io"])
        self.assertIn("disk", usage_of(docs["unknown column"]))
        self.assertEqual(list(usage_of(docs["invalid column names"])), ["cpu", "\ufffd"])
        self.assertNotIn("faults", docs["mysql only"]["users"][0])
        self.assertEqual(len(docs["history"]["user"]), 2)
        self.assertEqual(docs["brell stopped"]["mySqlBrell"], "error")
        self.assertEqual(list(docs["cursor"])[-1], "cursor")
        self.assertEqual(docs["streak"]["users"][0]["streak"], {"buckets": 1, "first": HOUR_START, "last": HOUR_START})
        self.assertEqual([s["server"] for s in docs["fleet"]["servers"]], ["localhost"])
        self.assertEqual([u["id"] for u in docs["fleet"]["users"]], [2001, 2002])
        for name, doc in docs.items():
            with self.subTest(form=name):
                self.assertEqual(document_schema.errors(doc), [])
        for form, change, mutate in MUTATIONS:
            with self.subTest(form=form, change=change):
                doc = copy.deepcopy(docs[form])
                mutate(doc)
                self.assertNotEqual(document_schema.errors(doc, key_order=False), [], json.dumps(doc)[:400])
        # Key order, which JSON Schema cannot express, is checked beside it.
        for form, where, reorder in REORDERINGS:
            with self.subTest(form=form, reordered=where):
                doc = copy.deepcopy(docs[form])
                reorder(doc)
                self.assertEqual(document_schema.errors(doc, key_order=False), [])
                self.assertNotEqual(document_schema.errors(doc), [])

    def test_every_record_of_a_long_list_counts(self):
        doc = harness.strip_order(self.box.run("-j", "--show", "cpu,ep", *HOUR).doc)
        record = doc["users"][0]
        doc["users"] = [dict(copy.deepcopy(record), id=3000 + i, username=f"u{i}") for i in range(2000)]
        self.assertEqual(document_schema.errors(doc), [])
        doc["users"][1234]["faults"]["ep"]["qex"] = 2.0
        found = document_schema.errors(doc)
        self.assertIn("at /users/1234/faults/ep/qex: 2.0 is not of type 'integer'", found)
        self.assertTrue(all(line.startswith("at /users/1234") for line in found), found)

    def test_output_is_read_strictly(self):
        text = self.box.run("-j", "--show", "cpu", *HOUR).stdout
        document_schema.check_output(text)  # as written: accepted
        broken = {
            "a duplicate key": text.replace('"result":', '"result":"x","result":', 1),
            "a NaN": text.replace('"timestamp":', '"timestamp":NaN,"t":', 1),
            "two documents": text + text,
            "no line feed": text.rstrip("\n"),
            "bytes that are not UTF-8": text.encode().replace(b"N/A", b"N/\xff", 1),
            "a document cut short": text[:len(text) // 2] + "\n",
        }
        for what, output in broken.items():
            with self.subTest(output=what):
                with self.assertRaises(AssertionError):
                    document_schema.check_output(output)

    def test_a_plain_validator_names_what_is_wrong(self):
        # As the README's check runs it: the form is chosen by "result" and a record's by its keys,
        # so the one error reported is the change itself, not "not valid under any of the schemas".
        docs = self.documents()
        schema = document_schema.load_schema()
        cases = [
            ("summary", lambda d: rename(d["users"][0], "username", "user_name"), "'username' is a required property"),
            ("summary", lambda d: d["resellers"][0].pop("name"), "'name' is a required property"),
            ("history", lambda d: rename(d["user"][0], "to", "until"), "'to' is a required property"),
            ("error", lambda d: d.update(users=[], resellers=[]), "Additional properties are not allowed"),
            ("denial", lambda d: d.pop("mySqlBrell"), "'mySqlBrell' is a required property"),
        ]
        for form, mutate, message in cases:
            with self.subTest(form=form, message=message):
                doc = copy.deepcopy(docs[form])
                mutate(doc)
                with self.assertRaises(document_schema.jsonschema.ValidationError) as raised:
                    document_schema.Draft202012Validator(schema).validate(doc)
                self.assertTrue(raised.exception.message.startswith(message), raised.exception.message[:300])
                self.assertLess(len(raised.exception.message), 400)

    def test_the_harness_checks_every_run(self):
        doc = self.box.run("-j", "--show", "cpu", *HOUR).doc
        doc = harness.strip_order(doc)
        doc["users"][0]["faults"]["cpu"]["qex"] = 3.0
        proc = types.SimpleNamespace(returncode=0, stdout=json.dumps(doc, separators=(",", ":")) + "\n", stderr="")
        with self.assertRaisesRegex(AssertionError, "breaks its schema"):
            harness.Result(proc, 0.0)


if __name__ == "__main__":
    unittest.main()
