"""Runs the built binary as a black box inside a private mount namespace.

Every case gets its own copy-on-write view of /etc, /usr/share, /usr/sbin and /var (overlay
mounts whose upper layers hold the case's fixture files) and a private /run, so the binary reads
the fixed system paths it always reads while the real system stays untouched.
"""
import json
import os
import shlex
import shutil
import sqlite3
import subprocess
import tempfile
import time
import unittest

import document_schema
import other_formats

BIN = os.environ.get("TESSARO_BIN", "")
SOURCE_DIR = os.environ.get("TESSARO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SCHEMA = os.path.join(SOURCE_DIR, "tests", "fixtures", "schema.sql")
OVERLAID = ("/etc", "/usr/share", "/usr/sbin", "/var")
NOBODY = 65534

QEX_COLUMNS = ("cpu", "cpu_limit", "cpu_fault", "mep", "mep_limit", "mep_fault", "io", "io_limit", "io_fault",
               "mem", "mem_limit", "mem_fault", "lmemphy", "memphy", "memphy_fault", "lnproc", "nproc",
               "nproc_fault", "liops", "iops", "iops_fault")
BRELL_COLUMNS = ("sum_cpu", "sum_write", "sum_read", "limit_cpu_on_period_end", "limit_read_on_period_end",
                 "limit_write_on_period_end", "cause_of_restrict")


GNU_TIME = "/usr/bin/time"


class Result:
    def __init__(self, proc, elapsed, peak_kb=None, args=()):
        self.code = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.elapsed = elapsed
        self.peak_kb = peak_kb
        # Every document of every run must match the published schema, whatever the test asserts.
        document_schema.check_output(self.stdout)
        # Every Prometheus text and every chart must satisfy its readers' own tools.
        other_formats.check_output(args, self.code, self.stdout)

    @property
    def doc(self):
        assert self.stdout.endswith("\n") and self.stdout.count("\n") == 1, repr(self.stdout)
        return json.loads(self.stdout, object_pairs_hook=_keep_order)


def _keep_order(pairs):
    keys = [k for k, _ in pairs]
    d = dict(pairs)
    d["__keys__"] = keys
    return d


def strip_order(value):
    """The document without the key-order bookkeeping."""
    if isinstance(value, dict):
        return {k: strip_order(v) for k, v in value.items() if k != "__keys__"}
    if isinstance(value, list):
        return [strip_order(v) for v in value]
    return value


def insert_sql(table, row):
    cols = ", ".join(row)
    vals = ", ".join(_sql_literal(v) for v in row.values())
    return f"INSERT INTO {table} ({cols}) VALUES ({vals});"


def _sql_literal(v):
    if v is None:
        return "NULL"
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    return repr(v)


def qex_row(id, created, server_id="localhost", **values):
    row = {"id": id, "created": created, "server_id": server_id}
    for c in QEX_COLUMNS:
        row[c] = values.pop(c, 0)
    if "time" in values:
        row["time"] = values.pop("time")
    assert not values, values
    return row


def brell_row(uid, ts, server_id="localhost", **values):
    row = {"ts": ts, "uid": uid, "server_id": server_id}
    for c in BRELL_COLUMNS:
        row[c] = values.pop(c, 0)
    assert not values, values
    return row


class Fixture:
    """Rows for the three statistics tables; loads into SQLite or a server."""

    def __init__(self):
        self.statements = []

    def raw(self, *rows):
        self.statements += [insert_sql("qex_stats2_history", r) for r in rows]
        return self

    def hourly(self, *rows):
        self.statements += [insert_sql("qex_stats2_history_x60", r) for r in rows]
        return self

    def brell(self, *rows):
        self.statements += [insert_sql("qex_stats2_history_brell", r) for r in rows]
        return self

    def sqlite_file(self, path):
        con = sqlite3.connect(path)
        with open(SCHEMA) as f:
            con.executescript(f.read())
        # One transaction: a commit per row makes large fixtures crawl.
        con.executescript("BEGIN;\n" + "\n".join(self.statements) + "\nCOMMIT;")
        con.commit()
        con.close()


class Sandbox:
    """One test case's view of the system."""

    def __init__(self, test):
        self.dir = tempfile.mkdtemp(prefix="tessaro-e2e-")
        os.chmod(self.dir, 0o755)
        test.addCleanup(shutil.rmtree, self.dir, True)
        for root in OVERLAID:
            os.makedirs(self._upper(root))
            os.makedirs(os.path.join(self.dir, "work" + root.replace("/", "_")))
        os.makedirs(os.path.join(self.dir, "run"))
        self.users = [("root", 0), ("nobody", NOBODY)]
        self._write_passwd()
        self.log = os.path.join(self.dir, "calls.log")
        open(self.log, "w").close()
        os.chmod(self.log, 0o666)

    def _upper(self, root):
        return os.path.join(self.dir, "upper" + root.replace("/", "_"))

    def host_path(self, path):
        """Where the file that the binary sees at `path` lives on the host."""
        if path.startswith("/var/run/"):
            path = "/run/" + path[len("/var/run/"):]
        if path.startswith("/run/"):
            return os.path.join(self.dir, "run", path[len("/run/"):])
        for root in OVERLAID:
            if path.startswith(root + "/"):
                return os.path.join(self._upper(root), path[len(root) + 1:])
        raise ValueError(f"{path} is not under a sandboxed directory")

    def write(self, path, content, mode=0o644, owner=(0, 0)):
        host = self.host_path(path)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        if isinstance(content, str):
            content = content.encode()
        with open(host, "wb") as f:
            f.write(content)
        os.chmod(host, mode)
        os.chown(host, *owner)
        return host

    def add_user(self, name, uid):
        """Adds an account to the sandbox's own account database."""
        self.users.append((name, uid))
        self._write_passwd()

    def _write_passwd(self):
        self.write("/etc/passwd", "".join(f"{n}:x:{u}:{u}::/nonexistent:/bin/false\n" for n, u in self.users))
        self.write("/etc/group", "".join(f"{n}:x:{u}:\n" for n, u in self.users))

    def mkdir(self, path, mode=0o755):
        host = self.host_path(path)
        os.makedirs(host, exist_ok=True)
        os.chmod(host, mode)
        return host

    def config(self, text):
        return self.write("/etc/sysconfig/qexstats2", text)

    def database(self, fixture, path="/var/qex/qexstats2.db"):
        """The fixture as the SQLite file at `path`, in place of any earlier one."""
        host = self.host_path(path)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        for leftover in (host, host + "-wal", host + "-shm", host + "-journal"):
            if os.path.exists(leftover):
                os.remove(leftover)
        fixture.sqlite_file(host)
        return host

    def script(self, path, body, mode=0o755):
        """A shell script at `path` that first logs its name and arguments to the call log."""
        text = "#!/bin/sh\n" + f'printf "%s" "$0" >> {self.log}; for a in "$@"; do printf " [%s]" "$a" >> {self.log}; done; echo >> {self.log}\n' + body
        return self.write(path, text, mode)

    def calls(self):
        with open(self.log) as f:
            return [line.rstrip("\n") for line in f if line.strip()]

    def command(self, *args, user=None, container_root=False, env=None, tz="UTC", pre="", peak_file=None):
        """The command that runs the binary in the case's view of the system, and its environment."""
        mounts = [f"mount -t overlay overlay -o lowerdir={root},upperdir={self._upper(root)},"
                  f"workdir={os.path.join(self.dir, 'work' + root.replace('/', '_'))} {root}" for root in OVERLAID]
        mounts.append(f"mount --bind {self.dir}/run /run")
        command = [BIN, *args]
        if container_root:
            command = ["unshare", "-U", "-r", *command]
        if user is not None:
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *command]
        if peak_file:
            # GNU time is a small process that starts the binary, so the figure is the binary's own.
            command = [GNU_TIME, "-f", "%M", "-o", peak_file, *command]
        script = "set -e\n" + "\n".join(mounts) + "\n" + pre + "\nexec " + shlex.join(command) + "\n"
        environment = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
        if tz is not None:
            environment["TZ"] = tz
        environment.update(env or {})
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", script], environment

    def start(self, *args, tz="UTC"):
        """Starts the binary and returns its process (text pipes for both outputs), for a test that
        waits for it, or kills it, itself."""
        command, environment = self.command(*args, tz=tz)
        return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment)

    def run(self, *args, user=None, container_root=False, env=None, tz="UTC", timeout=120, pre="", reader_gone=False,
            binary=False, measure_peak=False, terminal=None):
        """Runs the binary; measure_peak also records its peak resident memory (KB) as `peak_kb`;
        terminal=(columns, rows) runs it on a pseudo-terminal of that size (see run_on_terminal)."""
        peak_file = os.path.join(self.dir, "peak_kb")
        command, environment = self.command(*args, user=user, container_root=container_root, env=env, tz=tz,
                                            pre=pre, peak_file=peak_file if measure_peak else None)
        start = time.monotonic()
        if terminal is not None:
            return run_on_terminal(command, environment, terminal, timeout, start)
        if reader_gone:
            # Standard output is a pipe whose reader has already gone away.
            with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  env=environment) as proc:
                proc.stdout.close()
                proc.stdout = None
                _, err = proc.communicate(timeout=timeout)
            proc.stdout, proc.stderr = "", err
            return Result(proc, time.monotonic() - start)
        # binary: the output streams as bytes, exactly as written (arguments may hold any bytes too,
        # as str with surrogate escapes).
        proc = subprocess.run(command, capture_output=True, text=not binary, env=environment, timeout=timeout)
        elapsed = time.monotonic() - start
        peak_kb = None
        if measure_peak:
            with open(peak_file) as f:
                peak_kb = int(f.read().split()[-1])
        return Result(proc, elapsed, peak_kb, args)


class Case(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.assertTrue(BIN and os.access(BIN, os.X_OK), "TESSARO_BIN must name the built binary")
        self.box = Sandbox(self)

    def assertKeys(self, obj, keys):
        self.assertEqual(obj["__keys__"], keys)


# ---- pseudo-terminals (the table's output for people) -------------------------------------------

def run_on_terminal(command, environment, size, timeout, start):
    """Runs command with a pseudo-terminal of size (columns, rows) as its standard input, output
    and error, as a shell in a terminal window would; the output is what the terminal received
    (bytes, with the terminal's own CR LF line ends turned back into LF)."""
    import fcntl
    import pty
    import select
    import struct
    import termios

    columns, rows = size
    pid, fd = pty.fork()
    if pid == 0:
        try:
            # The size is set before the program starts, so it never sees another one.
            fcntl.ioctl(1, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
            os.execvpe(command[0], command, environment)
        finally:
            os._exit(127)
    out = b""
    deadline = time.monotonic() + timeout
    while True:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            os.kill(pid, 9)
            break
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # the terminal's other side closed
            break
        if not chunk:
            break
        out += chunk
    _, status = os.waitpid(pid, 0)
    os.close(fd)

    class Proc:
        returncode = os.waitstatus_to_exitcode(status)
        stdout = out.replace(b"\r\n", b"\n")
        stderr = b""

    return Result(Proc, time.monotonic() - start)
