"""Checks program output against the published JSON Schema of the document (doc/).

Stricter than a plain schema validator in what the schema cannot say: the output must be exactly
one document and a line feed, valid UTF-8 without duplicate keys or NaN, its keys in the
contract's order, and a value the schema types as an integer must be written as one (JSON Schema
counts 3.0 as an integer).
"""
import json
import os

import jsonschema
from jsonschema import Draft202012Validator

SOURCE_DIR = os.environ.get("TESSARO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SCHEMA_PATH = os.path.join(SOURCE_DIR, "doc", "tessaro-statistics.schema.json")
DRAFT = "https://json-schema.org/draft/2020-12/schema"
RECORD_LISTS = ("servers", "users", "resellers", "user")
TOP_LEVEL_ORDER = ("result", "timestamp", "window", "servers", "users", "resellers", "user", "mySqlBrell", "warning",
                   "context", "cursor")
INT64_MIN, INT64_MAX = -2 ** 63, 2 ** 63 - 1


def _written_as_integer(checker, instance):
    # json.loads gives an int only for digits without a decimal point or an exponent.
    return isinstance(instance, int) and not isinstance(instance, bool)


StrictValidator = jsonschema.validators.extend(
    Draft202012Validator,
    type_checker=Draft202012Validator.TYPE_CHECKER.redefine("integer", _written_as_integer))


def load_schema():
    with open(SCHEMA_PATH, encoding="utf-8") as f:
        return json.load(f)


def validator(schema=None):
    """A validator of `schema` (the published one by default) that asserts formats too."""
    schema = load_schema() if schema is None else schema
    if schema.get("$schema") != DRAFT:
        raise ValueError(f"the schema must declare draft 2020-12, not {schema.get('$schema')!r}")
    return StrictValidator(schema, format_checker=jsonschema.draft202012_format_checker)


def _unique_keys(pairs):
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        raise ValueError(f"duplicate keys in one object: {keys}")
    return dict(pairs)


def _no_constant(name):
    raise ValueError(f"{name} is not JSON")


def parse(output):
    """The document that the output of one run holds, read as strictly as a careful caller reads it."""
    text = output.decode("utf-8", errors="strict") if isinstance(output, bytes) else output
    if not (text.endswith("\n") and text.count("\n") == 1):
        raise ValueError(f"not one document and a line feed: {text[:200]!r}")
    return json.loads(text, object_pairs_hook=_unique_keys, parse_constant=_no_constant)


def value_class(value):
    """What the schema can tell apart about a value inside a record: keys and their order, types,
    the sign and zero-ness of numbers and whether an integer fits in 64 bits (test_schema proves
    that the schema tests nothing more there)."""
    kind = type(value)
    if kind is dict:
        return ("{",) + tuple((k, value_class(v)) for k, v in value.items())
    if kind is list:
        return ("[",) + tuple(value_class(v) for v in value)
    # Tagged, because Python counts True, 1 and 1.0 as equal.
    if kind is int:
        return ("int", (value > 0) - (value < 0), INT64_MIN <= value <= INT64_MAX)
    if kind is float:
        return ("float", (value > 0) - (value < 0))
    return (kind.__name__,) if kind is str or value is None else (kind.__name__, value)


def one_record_per_class(document):
    """The document with each record list cut to the first record of every value class, and for
    each list the original index of every record kept. Validating 20 000 records one by one takes
    minutes; records of one class pass or fail together."""
    if not isinstance(document, dict):
        return document, {}
    sample, origin = dict(document), {}
    for key in RECORD_LISTS:
        records = document.get(key)
        if not isinstance(records, list):
            continue
        seen, kept, index = set(), [], []
        for i, record in enumerate(records):
            cls = value_class(record)
            if cls not in seen:
                seen.add(cls)
                kept.append(record)
                index.append(i)
        sample[key], origin[key] = kept, index
    return sample, origin


def order_errors(document, path=""):
    """Keys out of the contract's order: the top level in its fixed order, every other object
    (records, their maps, "context") in ascending byte order of the keys' UTF-8 text."""
    found = []
    if isinstance(document, dict):
        keys = list(document)
        if path:
            expected = sorted(keys, key=lambda k: k.encode("utf-8", "surrogatepass"))
        else:
            expected = [k for k in TOP_LEVEL_ORDER if k in document] + [k for k in keys if k not in TOP_LEVEL_ORDER]
        if keys != expected:
            found.append(f"at {path or '/'}: keys in the order {keys}, not {expected}")
        for k, v in document.items():
            found += order_errors(v, f"{path}/{k}")
    elif isinstance(document, list):
        for i, v in enumerate(document):
            found += order_errors(v, f"{path}/{i}")
    return found


def errors(document, checker=None, key_order=True):
    """Every way `document` breaks the schema (and the key order), one line each; empty when none."""
    checker = checker or _default()
    # Key order is part of a record's value class, so the sample holds every order there is.
    sample, origin = one_record_per_class(document)
    ordering = _original_paths(order_errors(sample), origin) if key_order else []
    if checker.is_valid(sample):
        return ordering
    # A failed oneOf only says that no form fits: the reasons come from the form the document
    # claims to be, each narrowed to its innermost causes.
    claimed = StrictValidator({"$ref": f"#/$defs/{_claimed_form(sample)}"}, resolver=checker.resolver,
                              format_checker=checker.format_checker)
    found = list(claimed.iter_errors(sample)) or list(checker.iter_errors(sample))
    lines = []
    for leaf in _leaves(found):
        line = f"at /{'/'.join(map(str, leaf.absolute_path))}: {leaf.message[:300]}"
        if line not in lines:
            lines.append(line)
    return _original_paths(lines, origin) + ordering


def _original_paths(lines, origin):
    """Lines about the sample, with each record's index in the document instead."""
    def original(line):
        head, _, rest = line.partition(": ")
        parts = head.split("/")
        if len(parts) > 2 and parts[1] in origin and parts[2].isdigit():
            parts[2] = str(origin[parts[1]][int(parts[2])])
        return "/".join(parts) + ": " + rest
    return [original(line) for line in lines]


def _leaves(found):
    """The innermost reasons: those of every branch of a failed oneOf, anyOf or not."""
    for e in found:
        if e.context:
            yield from _leaves(e.context)
        else:
            yield e


def _claimed_form(document):
    result = document.get("result") if isinstance(document, dict) else None
    if result == "success":
        if "servers" in document:
            return "fleetDocument"
        return "historyDocument" if "user" in document else "summaryDocument"
    if isinstance(result, str) and result.startswith("Permission denied"):
        return "denialDocument"
    return "errorDocument"


_DEFAULT = []


def _default():
    if not _DEFAULT:
        _DEFAULT.append(validator())
    return _DEFAULT[0]


def check_output(output):
    """Fails unless an output that begins like a document is one that the schema accepts.

    Other output (help, version, the JSON-mode message, nothing) is left to the tests."""
    if not output or output[:1] not in ("{", b"{"):
        return
    try:
        document = parse(output)
    except ValueError as e:
        raise AssertionError(f"the output is not one well-formed document: {e}") from None
    problems = errors(document)
    if problems:
        raise AssertionError("the document breaks its schema (doc/tessaro-statistics.schema.json):\n  " +
                             "\n  ".join(problems[:20]) + f"\ndocument: {output[:2000]!r}")
