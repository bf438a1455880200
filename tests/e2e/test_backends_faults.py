"""A central server's faults as the program's user meets them: through PgBouncer in transaction
mode the documents are the direct connection's; a lock another session holds ends at the lock
wait, with the contract's message in the document and the cause on standard error."""
import subprocess
import threading
import uuid

from harness import Case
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

    def hold_lock(self, backend, seconds):
        """Another session holds the table as ALTER TABLE, VACUUM FULL or LOCK TABLES would."""
        env = self.env
        if backend == "postgres":
            cmd = ["runuser", "-u", "postgres", "--", "/usr/lib/postgresql/15/bin/psql", "-X", "-q", "-h",
                   env["PG_SOCKET_DIR"], "-p", env["PG_PORT"], "-U", env["PG_USER"], "-d", env["PG_DB"]]
            script = f"BEGIN; LOCK TABLE qex_stats2_history IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep({seconds});\n"
        else:
            cmd = ["mariadb", "--no-defaults", f"--socket={env['MYSQL_SOCKET']}", "-u", "root", env["MYSQL_DB"]]
            script = f"LOCK TABLES qex_stats2_history WRITE; SELECT SLEEP({seconds});\n"
        holder = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
        holder.stdin.write(script)
        holder.stdin.flush()
        threading.Event().wait(0.5)
        return holder

    def test_a_held_lock_ends_at_the_lock_wait_and_is_named(self):
        self.load_everywhere(one_hour(self.server_id))
        for backend in ("postgres", "mysql"):
            with self.subTest(backend=backend):
                holder = self.hold_lock(backend, 4)
                try:
                    config = config_for(self.env, backend) + "report_lock_timeout=1\n"
                    doc = self.run_with(config, "-j", *HOUR).doc
                    table = self.run_with(config, *HOUR)
                finally:
                    holder.stdin.close()
                    holder.wait()
                self.assertEqual(doc["result"], "Failed to query QEX history")
                self.assertEqual((table.code, table.stdout, table.stderr),
                                 (1, "", "tessaro-statistics: Failed to query QEX history: the database was locked "
                                         "for 1 s by another session\n"))
                self.assertLess(table.elapsed, 3.5)
