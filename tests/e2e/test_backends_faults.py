"""A central server's faults as the program's user meets them: through PgBouncer in transaction
mode the documents are the direct connection's; a lock another session holds ends at the lock
wait, with the contract's message in the document and the cause on standard error."""
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import uuid

from harness import SCHEMA, Case
from scenarios import HOUR, one_hour
from test_backends import config_for, load, servers, without_timestamp


class CentralServer(Case):
    def setUp(self):
        super().setUp()
        self.env = servers()
        self.server_id = "e2e-" + uuid.uuid4().hex[:12]

    def load_everywhere(self, fixture):
        for backend in ("mysql", "postgres"):
            load(self.env, backend, fixture)

    def run_with(self, config, *args):
        self.box.write("/etc/sysconfig/qexstats2", f"server_id={self.server_id}\n" + config, mode=0o600)
        return self.box.run(*args)

    def test_through_pgbouncer_the_documents_are_the_direct_connections(self):
        self.load_everywhere(one_hour(self.server_id))
        direct = config_for(self.env, "postgres")
        pooled = direct.replace(f"127.0.0.1:{self.env['PG_PORT']}/", f"127.0.0.1:{self.env['PGBOUNCER_PORT']}/")
        self.assertNotEqual(pooled, direct)
        for args in ([*HOUR], [*HOUR, "--order-by", "cpu", "--limit", "1"], [*HOUR, "--id", "2001", "--time-unit", "1m"]):
            with self.subTest(args=args):
                a = self.run_with(direct, "-j", *args)
                b = self.run_with(pooled, "-j", *args)
                self.assertIn('"result":"success"', a.stdout)
                self.assertEqual(without_timestamp(b.stdout), without_timestamp(a.stdout))

    def hold_lock(self, backend):
        """Another session holds the table as ALTER TABLE, VACUUM FULL or LOCK TABLES would, from
        the moment this returns until its standard input is closed."""
        env = self.env
        if backend == "postgres":
            cmd = ["runuser", "-u", "postgres", "--", "/usr/lib/postgresql/15/bin/psql", "-X", "-q", "-A", "-t", "-h",
                   env["PG_SOCKET_DIR"], "-p", env["PG_PORT"], "-U", env["PG_USER"], "-d", env["PG_DB"]]
            script = "BEGIN; LOCK TABLE qex_stats2_history IN ACCESS EXCLUSIVE MODE; SELECT 'tessaro-held';\n"
        else:
            cmd = ["mariadb", "--no-defaults", "-N", "--unbuffered", f"--socket={env['MYSQL_SOCKET']}", "-u", "root",
                   env["MYSQL_DB"]]
            script = "LOCK TABLES qex_stats2_history WRITE; SELECT 'tessaro-held';\n"
        holder = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")
        holder.stdin.write(script)
        holder.stdin.flush()
        for line in holder.stdout:  # the lock is held once the session answers after it
            if line.strip() == "tessaro-held":
                break
        else:
            self.fail(f"{backend}: the session ended before it held the lock")
        return holder

    def test_a_held_lock_ends_at_the_lock_wait_and_is_named(self):
        self.load_everywhere(one_hour(self.server_id))
        for backend in ("postgres", "mysql"):
            with self.subTest(backend=backend):
                holder = self.hold_lock(backend)
                try:
                    config = config_for(self.env, backend) + "report_lock_timeout=1\n"
                    doc = self.run_with(config, "-j", *HOUR).doc
                    table = self.run_with(config, *HOUR)
                finally:
                    holder.stdin.close()
                    holder.wait()
                    holder.stdout.close()
                self.assertEqual(doc["result"], "Failed to query QEX history")
                self.assertEqual((table.code, table.stdout, table.stderr),
                                 (1, "", "tessaro-statistics: Failed to query QEX history: the database was locked "
                                         "for 1 s by another session\n"))
                self.assertLess(table.elapsed, 3.5)


PG_BIN = "/usr/lib/postgresql/15/bin"


class KilledServer(Case):
    """A PostgreSQL server killed and restarted: a report started while it is down waits for its
    crash recovery within the connect budget. The cluster is its own: the shared test server
    serves the other tests meanwhile."""

    def setUp(self):
        super().setUp()
        self.base = tempfile.mkdtemp(prefix="tessaro-restart-")
        self.addCleanup(shutil.rmtree, self.base, True)
        os.chmod(self.base, 0o755)
        shutil.chown(self.base, "postgres", "postgres")
        self.data = os.path.join(self.base, "data")
        self.postgres(f"{PG_BIN}/initdb", "-D", self.data, "-U", "postgres", "--auth=trust", "--no-sync")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = str(s.getsockname()[1])
        self.restart()
        self.addCleanup(self.postgres, f"{PG_BIN}/pg_ctl", "-D", self.data, "-m", "immediate", "stop", check=False)
        # The server's account may not enter the checkout (under /root, say): the schema goes in
        # on standard input.
        with open(SCHEMA, "rb") as schema:
            self.postgres(f"{PG_BIN}/psql", "-X", "-q", "-h", self.base, "-p", self.port, "-U", "postgres",
                          stdin=schema)

    def postgres(self, *cmd, check=True, stdin=None):
        return subprocess.run(["runuser", "-u", "postgres", "--", *cmd], capture_output=True, check=check, stdin=stdin,
                              cwd="/")

    def restart(self):
        # Until the killed server's last processes are gone, a new one finds its memory in use.
        for _ in range(100):
            if self.postgres(f"{PG_BIN}/pg_ctl", "-D", self.data, "-l", os.path.join(self.base, "log"), "-w", "-o",
                             f"-c listen_addresses=127.0.0.1 -p {self.port} -k {self.base} -c fsync=off", "start",
                             check=False).returncode == 0:
                return
            time.sleep(0.05)

    def test_a_report_while_the_server_restarts_waits_for_it(self):
        self.box.config(f"db_type=postgres\nconnect_string=postgres:@127.0.0.1:{self.port}/postgres\n")
        # WAL enough that crash recovery takes a while: connections meanwhile get "the database
        # system is not yet accepting connections" (57P03).
        self.postgres(f"{PG_BIN}/psql", "-X", "-q", "-h", self.base, "-p", self.port, "-U", "postgres", "-c",
                      "CREATE TABLE filler AS SELECT x, repeat('x', 100) AS pad FROM generate_series(1, 1500000) x")
        with open(os.path.join(self.data, "postmaster.pid")) as f:
            os.kill(int(f.readline()), 9)
        time.sleep(0.2)
        # The retries of the refused connection (10 ms, doubling) then land in the recovery.
        restart = threading.Timer(0.3, self.restart)
        restart.start()
        r = self.box.run("-j", *HOUR)
        restart.join()
        self.assertEqual(r.doc["result"], "success")
        self.assertGreater(r.elapsed, 0.3)
