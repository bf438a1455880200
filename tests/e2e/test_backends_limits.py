"""Server backends under hostile conditions: a server that trickles bytes while a connection is
being made, and the client libraries under LeakSanitizer."""
import concurrent.futures
import os
import socket
import struct
import subprocess
import threading
import time
import uuid

from harness import Case, Fixture, Sandbox
from test_backends import config_for, servers

BUDGET = 30  # seconds a connection attempt may take


class TricklingServer:
    """Sends one byte a second for as long as the client listens. PostgreSQL's client speaks
    first: its encryption requests are refused and its startup message is answered by an
    authentication request of 1000 bytes that never ends."""

    def __init__(self, postgres):
        self.postgres = postgres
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
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        with client:
            try:
                if self.postgres:
                    while True:
                        length, code = struct.unpack("!II", self._read(client, 8))
                        if length == 8 and code in (80877103, 80877104):
                            client.sendall(b"N")
                            continue
                        self._read(client, length - 8)
                        break
                    client.sendall(b"R\x00\x00\x03\xe8")
                while True:
                    client.sendall(b"\x00" if self.postgres else b"\x01")
                    time.sleep(1)
            except OSError:
                return

    @staticmethod
    def _read(client, size):
        data = b""
        while len(data) < size:
            chunk = client.recv(size - len(data))
            if not chunk:
                raise OSError("closed")
            data += chunk
        return data


class Limits(Case):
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
