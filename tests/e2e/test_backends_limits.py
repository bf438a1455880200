"""Server backends under hostile conditions: a server that trickles bytes while a connection is
being made, one whose result fails midway, and the client libraries under LeakSanitizer."""
import concurrent.futures
import os
import re
import socket
import struct
import subprocess
import threading
import time
import uuid

from harness import Case, Fixture, Sandbox
from test_backends import config_for, servers

BUDGET = 30  # seconds a connection attempt may take


def read_exact(client, size):
    data = b""
    while len(data) < size:
        chunk = client.recv(size - len(data))
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data


def pg_startup(client):
    """Refuses PostgreSQL's encryption requests and reads its startup message."""
    while True:
        length, code = struct.unpack("!II", read_exact(client, 8))
        if length == 8 and code in (80877103, 80877104):
            client.sendall(b"N")
            continue
        read_exact(client, length - 8)
        return


def pg_message(kind, payload=b""):
    return kind + struct.pack("!I", len(payload) + 4) + payload


class LoopbackServer:
    """Listens on 127.0.0.1 and serves each client on a thread of its own with _serve."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.listener.close()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._guarded, args=(client,), daemon=True).start()

    def _guarded(self, client):
        with client:
            try:
                self._serve(client)
            except OSError:
                return


class TricklingServer(LoopbackServer):
    """Sends one byte a second for as long as the client listens. PostgreSQL's client speaks
    first: its encryption requests are refused and its startup message is answered by an
    authentication request of 1000 bytes that never ends."""

    def __init__(self, postgres):
        self.postgres = postgres
        super().__init__()

    def _serve(self, client):
        if self.postgres:
            pg_startup(client)
            client.sendall(b"R\x00\x00\x03\xe8")
        while True:
            client.sendall(b"\x00" if self.postgres else b"\x01")
            time.sleep(1)


class FailingPostgres(LoopbackServer):
    """Logs any client in, then answers its statement with a result that fails after `rows` rows
    (a statement timeout reported in the middle of the result)."""

    def __init__(self, rows):
        self.rows = rows
        super().__init__()

    def _serve(self, client):
        pg_startup(client)
        client.sendall(pg_message(b"R", struct.pack("!I", 0)) + pg_message(b"Z", b"I"))
        while True:  # the transaction's settings (a simple query), then parse, bind, describe, execute, sync
            kind = read_exact(client, 1)
            read_exact(client, struct.unpack("!I", read_exact(client, 4))[0] - 4)
            if kind == b"Q":
                client.sendall(pg_message(b"C", b"SET\0") + pg_message(b"Z", b"T"))
            if kind == b"S":
                break
        columns = [(b"time_bucket", 701), (b"acpu", 701)]
        answer = pg_message(b"1") + pg_message(b"2") + pg_message(b"T", struct.pack("!H", len(columns)) + b"".join(
            name + b"\0" + struct.pack("!IHIhIH", 0, 0, oid, 8, 0xFFFFFFFF, 0) for name, oid in columns))
        for i in range(self.rows):
            values = [str(1700000000 + 60 * i).encode(), b"12.5"]
            answer += pg_message(b"D", struct.pack("!H", len(values)) + b"".join(
                struct.pack("!I", len(v)) + v for v in values))
        error = b"SERROR\0VERROR\0C57014\0Mcanceling statement due to statement timeout\0\0"
        client.sendall(answer + pg_message(b"E", error) + pg_message(b"Z", b"I"))
        while client.recv(4096):
            pass


class Limits(Case):
    def test_a_result_failing_midway_gives_the_error_document_and_nothing_of_it(self):
        docs = {}
        for rows in (0, 5000):
            server = FailingPostgres(rows)
            self.addCleanup(server.close)
            box = Sandbox(self)
            box.config(f"db_type=postgres\nconnect_string=u:secretpw@127.0.0.1:{server.port}/qexstats2\n")
            r = box.run("-j", "--id", "1001", "--period", "10m", "--time-unit", "1m", "--show", "cpu")
            self.assertEqual(r.code, 0, r.stderr)
            self.assertEqual(r.doc["result"], "Failed to query QEX history")
            self.assertNotIn("user", r.doc)
            docs[rows] = re.sub(r'"timestamp":\d+', "", r.stdout)
        # Rows that arrived before the failure leave no trace: the same document as a failure at once.
        self.assertEqual(docs[5000], docs[0])

    def test_a_trickling_server_ends_the_attempt_within_its_budget(self):
        def attempt(backend):
            server = TricklingServer(postgres=backend == "postgres")
            self.addCleanup(server.close)
            box = Sandbox(self)
            box.config(f"db_type={backend}\nconnect_string=u:secretpw@127.0.0.1:{server.port}/qexstats2\n")
            return box.run("-j", "--show", "cpu", timeout=BUDGET + 30)

        # Both backends at once, so that the case takes one budget, not two.
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            runs = dict(zip(("mysql", "postgres"), pool.map(attempt, ("mysql", "postgres"))))
        for backend, r in runs.items():
            with self.subTest(backend=backend):
                self.assertEqual(r.doc["result"], "Failed to connect to database")
                self.assertGreater(r.elapsed, BUDGET - 2)
                self.assertLess(r.elapsed, BUDGET + 5)

    def test_no_leaks_under_leak_sanitizer(self):
        lsan = subprocess.run(["gcc", "-print-file-name=liblsan.so"], capture_output=True, text=True).stdout.strip()
        self.assertTrue(os.path.exists(lsan), "liblsan (Debian package liblsan0) is needed")
        env = servers()
        for backend in ("mysql", "postgres", "sqlite"):
            with self.subTest(backend=backend):
                server_id = "e2e-" + uuid.uuid4().hex[:12]
                self.box.config(f"server_id={server_id}\n" + config_for(env, backend))
                if backend == "sqlite":
                    self.box.database(Fixture())
                # Preloaded for the program alone, not for the tools that set up its namespace.
                r = self.box.run("-j", "--show", "cpu", pre=f"export LD_PRELOAD={os.path.realpath(lsan)}")
                self.assertEqual(r.stderr, "")
                self.assertEqual(r.code, 0)
                self.assertEqual(r.doc["result"], "success")
