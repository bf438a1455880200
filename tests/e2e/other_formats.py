"""Checks of the Prometheus text and the SVG chart by their readers' own tools, and their figures
against the JSON document of the same run (the JSON is the oracle).

Every run of the suite that writes one of these formats passes through `check_output`: the
Prometheus text must satisfy `promtool check metrics` without a single complaint, and the chart
must parse as XML and render with `rsvg-convert` to a PNG that is not blank.
"""
import math
import re
import shutil
import struct
import subprocess
import xml.etree.ElementTree as ET
import zlib

SVG_NS = "{http://www.w3.org/2000/svg}"
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{.*\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)",?')


def output_format(args):
    """The --format a command line asks for (--check meaning check), or None."""
    args = [str(a) for a in args]
    for i, a in enumerate(args):
        if a == "--check":
            return "check"
        if a == "--format" and i + 1 < len(args):
            return args[i + 1]
        if a.startswith("--format="):
            return a.split("=", 1)[1]
    return None


def check_output(args, returncode, stdout):
    """Fails unless a successful run in one of these formats wrote what its reader accepts, and
    unless every check's answer is a plugin's status line matching its exit status."""
    fmt = output_format(args)
    if fmt == "check":
        check_status_line(returncode, stdout)
        return
    if returncode != 0 or fmt not in ("prometheus", "svg"):
        return
    data = stdout.encode("utf-8", "surrogateescape") if isinstance(stdout, str) else stdout
    if fmt == "prometheus":
        check_prometheus(data)
    else:
        check_svg(data)


STATUS_LINE = re.compile(r"^TESSARO (OK|WARNING|CRITICAL|UNKNOWN) - ([^|\n]*?)(?: \| ([^|\n]*))?\n$")
PERFDATA = re.compile(r"^[a-z_]+=-?[0-9]+(\.[0-9]+)?(s|%)?(;[^; ]*){0,4}$")
STATUS_CODES = {"OK": 0, "WARNING": 1, "CRITICAL": 2, "UNKNOWN": 3}


def check_status_line(returncode, stdout):
    """A monitoring plugin's answer: one line 'SERVICE STATUS - text | perfdata' whose status is the
    exit status (usage errors included), the performance data in the guidelines' form."""
    if returncode == 2 and stdout == "":
        raise AssertionError("a check ended with a usage error's exit status 2, which reads as CRITICAL")
    if returncode == 3 and stdout == "":
        return  # its line could not be written (standard output full or closed)
    m = STATUS_LINE.match(stdout)
    if not m:
        raise AssertionError(f"not a status line: {stdout!r}")
    if STATUS_CODES[m.group(1)] != returncode:
        raise AssertionError(f"status {m.group(1)} with exit status {returncode}: {stdout!r}")
    for item in (m.group(3) or "").split():
        if not PERFDATA.match(item):
            raise AssertionError(f"performance data {item!r} not in the guidelines' form: {stdout!r}")


def check_prometheus(data):
    tool = subprocess.run(["promtool", "check", "metrics"], input=data, capture_output=True, timeout=60)
    if tool.returncode != 0 or tool.stdout or tool.stderr:
        raise AssertionError(f"promtool check metrics: exit {tool.returncode}: {tool.stdout!r} {tool.stderr!r}\n"
                             f"text: {data[:2000]!r}")


_REORDERS = {0x061C, 0x200E, 0x200F, *range(0x202A, 0x202F), *range(0x2066, 0x206A), 0x2028, 0x2029}


def terminal_text(text):
    """Outside text as the table (and the Prometheus labels, and the check's line) show it."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    out = []
    for ch in text:
        c = ord(ch)
        if ch == "\\":
            out.append("\\\\")
        elif c < 0x20 or 0x7F <= c < 0xA0:
            out.append(f"\\x{c:02x}")
        elif c in _REORDERS:
            out.append(f"\\u{c:04x}")
        else:
            out.append(ch)
    return "".join(out)


RESOURCES = {"cpu": "cpu_cores", "ep": "entry_processes", "vmem": "virtual_memory_bytes",
             "pmem": "physical_memory_bytes", "nproc": "processes", "io": "io_bytes_per_second",
             "iops": "io_operations_per_second"}
LIMITS = {"cpu": "cpu_limit_cores", "ep": "entry_processes_limit", "vmem": "virtual_memory_limit_bytes",
          "pmem": "physical_memory_limit_bytes", "nproc": "processes_limit", "io": "io_limit_bytes_per_second",
          "iops": "io_operations_limit_per_second"}
# The MySQL figures: CPU in brell's percent, the I/O volume of the window as a rate.
MYSQL = {"cpu": ("mysql_cpu_percent", "mysql_cpu_limit_percent", 1), "io": ("mysql_io_bytes_per_second",
                                                                          "mysql_io_limit_bytes", 3600)}


def prometheus_series(doc, window=3600, no_qex=(), no_mysql=()):
    """The series the text must hold for a summary document, with their values: identity on the
    info series, every figure labelled by id (and resource). The document has 0 where a source has
    nothing; the text has no series: for the ids of `no_qex` (no QEX row in the window) no container
    figures, for those of `no_mysql` (no MySQL sample, no limit from brell) no MySQL figures."""
    out = {}
    for scope, records in (("account", doc["users"]), ("reseller", doc["resellers"])):
        for r in records:
            rid = str(r["id"])
            qex, mysql = r["id"] not in no_qex, r["id"] not in no_mysql
            if scope == "account":
                info = {"id": rid, "username": terminal_text(r.get("username", r.get("name"))),
                        "reseller": terminal_text(r.get("reseller", r.get("name"))),
                        "domain": terminal_text(r.get("domain", ""))}
            else:
                info = {"id": rid, "reseller": terminal_text(r["name"])}
            out[(f"tessaro_{scope}_info", frozenset(info.items()))] = 1
            key = lambda name, extra=(): (f"tessaro_{scope}_{name}", frozenset({"id": rid, **dict(extra)}.items()))
            for column, figures in r["usage"].items():
                if qex and column in RESOURCES and column in r.get("faults", {}):
                    out[key(RESOURCES[column])] = figures["qex"]
                    out[key(LIMITS[column])] = r["limits"][column]["qex"]
                    out[key("limit_faults", {"resource": column})] = r["faults"][column]["qex"]
                if mysql and "mysql" in figures:
                    usage, limit, per = MYSQL[column]
                    out[key(usage)] = figures["mysql"] / (window if per != 1 else 1)
                    out[key(limit)] = r["limits"][column]["mysql"]
    out[("tessaro_report_accounts", frozenset())] = len(doc["users"])
    return out


def _unescape(value):
    return re.sub(r'\\(.)', lambda m: "\n" if m.group(1) == "n" else m.group(1), value)


def parse_prometheus(text):
    """{(name, frozenset(labels.items())): value} and the families in order, from exposition text."""
    samples, families = {}, []
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            families.append(line.split(" ")[2])
            continue
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        if not m:
            raise AssertionError(f"not a sample line: {line!r}")
        labels = {}
        if m.group(2):
            body = m.group(2)[1:-1]
            pos = 0
            while pos < len(body):
                lm = LABEL.match(body, pos)
                if not lm:
                    raise AssertionError(f"labels do not parse: {line!r}")
                labels[lm.group(1)] = _unescape(lm.group(2))
                pos = lm.end()
        key = (m.group(1), frozenset(labels.items()))
        if key in samples:
            raise AssertionError(f"a series twice: {line!r}")
        samples[key] = float(m.group(3))
    return samples, families


def _png_pixels(png):
    """The rows of an 8-bit RGB(A) PNG as bytes, filters undone."""
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError("not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        body = png[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, color = header[:4]
    if depth != 8 or color not in (2, 6):
        raise AssertionError(f"unexpected PNG type: depth {depth}, colour {color}")
    bpp = 4 if color == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, bpp, rows


def check_svg(data):
    root = ET.fromstring(data)  # an XML parser's verdict
    if root.tag != SVG_NS + "svg":
        raise AssertionError(f"the root is {root.tag}, not an SVG element")
    render = subprocess.run(["rsvg-convert", "--format", "png"], input=data, capture_output=True, timeout=120)
    if render.returncode != 0 or render.stderr:
        raise AssertionError(f"rsvg-convert: exit {render.returncode}: {render.stderr!r}")
    width, height, bpp, rows = _png_pixels(render.stdout)
    if (width, height) != (int(root.get("width")), int(root.get("height"))):
        raise AssertionError(f"rendered at {width}x{height}")
    background = rows[0][:bpp]
    drawn = sum(1 for row in rows for i in range(0, len(row), bpp) if row[i:i + bpp] != background)
    if drawn < width * height // 100:
        raise AssertionError(f"the rendered chart is blank ({drawn} of {width * height} pixels drawn)")


def svg_panels(data):
    """The data attributes of each panel of a chart, by figure, as floats."""
    root = ET.fromstring(data)
    panels = {}
    for g in root.iter(SVG_NS + "g"):
        if g.get("class") == "panel":
            panels[g.get("data-figure")] = {k[5:]: float(v) for k, v in g.attrib.items() if k.startswith("data-")
                                            and k != "data-figure"}
    return root, panels


def bucket_figures(doc, column, source):
    """A history's (usage, limit, faults) per bucket of one column and source, where it has them."""
    out = []
    for b in doc["user"]:
        if column in b["usage"] and source in b["usage"][column]:
            faults = b.get("faults", {}).get(column, {}).get("qex", 0) if source == "qex" else 0
            out.append((b["usage"][column][source], b["limits"][column][source], faults))
    return out


def svg_matches_json(test, svg, doc, qex_columns, mysql=False):
    """The extremes each panel was drawn from are the JSON buckets' own, and the band reaches them."""
    root, panels = svg_panels(svg)
    expected = [c for c in qex_columns] + (["mysql_cpu", "mysql_io"] if mysql else [])
    test.assertEqual(list(panels), expected)
    for figure, p in panels.items():
        column, source = (figure[6:], "mysql") if figure.startswith("mysql_") else (figure, "qex")
        figures = bucket_figures(doc, column, source)
        # A bucket of MySQL samples alone carries QEX zeros in the JSON, which the chart leaves out:
        # the counts agree unless there are such buckets, and zeros change no maximum.
        test.assertLessEqual(int(p["buckets"]), len(figures), figure)
        if not figures:
            continue
        test.assertEqual(p["usage-max"], max(f[0] for f in figures), figure)
        if int(p["buckets"]) == len(figures):
            test.assertEqual(p["usage-min"], min(f[0] for f in figures), figure)
        test.assertEqual(p["limit-max"], max(max(f[1] for f in figures), 0), figure)
        test.assertEqual(p["faults"], sum(f[2] for f in figures), figure)
        # The band's topmost point is the largest value's height on the panel's axis.
        band = [e for e in root.iter(SVG_NS + "path") if e.get("class") == "usage" and
                _in_panel(root, e, figure)]
        ys = [float(y) for y in re.findall(r"[ML]-?[0-9.]+,(-?[0-9.]+)", band[0].get("d"))]
        top, height = p["plot-y"], p["plot-height"]
        span = p["axis-top"] - p["axis-bottom"]
        test.assertAlmostEqual(min(ys), top + height * (p["axis-top"] - p["usage-max"]) / span, delta=0.051)
    return panels


def _in_panel(root, element, figure):
    for g in root.iter(SVG_NS + "g"):
        if g.get("data-figure") == figure:
            return element in list(g)
    return False
