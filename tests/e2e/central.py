"""Private databases on the test servers, each holding only the servers a test loads into it (the
shared database holds every test's rows), with the statistics tables plain or partitioned as a
central database has them (tests/fixtures/central_schema.py)."""
import os
import sqlite3
import subprocess
import sys
import uuid

from harness import SCHEMA, SOURCE_DIR

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "fixtures"))
import central_schema  # noqa: E402  (the fixtures' own module)

PSQL = "/usr/lib/postgresql/15/bin/psql"
GENERATOR = os.environ.get("TESSARO_GENERATOR", "")
BACKENDS = ("postgres", "mysql")


class Central:
    """One new database on each server, dropped when the test ends. Loaded as the servers'
    administrators; the test account may only read it."""

    def __init__(self, cleanup, env, partitioned=None):
        """cleanup: where the drops are registered (a test's addCleanup, a class's
        addClassCleanup); partitioned: (first, last) epoch seconds the daily partitions cover, or
        None for plain tables."""
        self.env = env
        self.name = "fleet_" + uuid.uuid4().hex[:10]
        self.run("postgres", f"CREATE DATABASE {self.name};\n", database="postgres")
        cleanup(self.run, "postgres", f"DROP DATABASE {self.name} WITH (FORCE);\n", database="postgres")
        self.run("mysql", f"CREATE DATABASE {self.name};\n", database="")
        cleanup(self.run, "mysql", f"DROP DATABASE {self.name};\n", database="")
        if partitioned is None:
            with open(SCHEMA) as f:
                schema = f.read()
            self.run("postgres", schema)
            self.run("mysql", schema)
        else:
            self.run("postgres", central_schema.postgres(*partitioned))
            self.run("mysql", central_schema.mariadb(*partitioned))

    def admin(self, backend, database=None):
        database = self.name if database is None else database
        if backend == "postgres":
            return ["runuser", "-u", "postgres", "--", PSQL, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h",
                    self.env["PG_SOCKET_DIR"], "-p", self.env["PG_PORT"], "-U", "postgres", "-d", database]
        return ["mariadb", "--no-defaults", f"--socket={self.env['MYSQL_SOCKET']}", "-u", "root",
                *([database] if database else [])]

    def run(self, backend, sql, database=None):
        subprocess.run(self.admin(backend, database), input=sql, text=True, check=True, capture_output=True)

    def load(self, generator_args):
        """Generated rows of one server on both servers."""
        for backend in BACKENDS:
            producer = subprocess.Popen([GENERATOR, "--format", "pg" if backend == "postgres" else "mysql",
                                         *generator_args], stdout=subprocess.PIPE)
            subprocess.run(self.admin(backend), stdin=producer.stdout, check=True, capture_output=True)
            producer.stdout.close()
            assert producer.wait() == 0, generator_args

    def ready(self):
        """Planner statistics, as a server keeps them, and the test account's right to read."""
        self.run("postgres", f"ANALYZE;\nGRANT SELECT ON ALL TABLES IN SCHEMA public TO {self.env['PG_USER']};\n")
        tables = "qex_stats2_history, qex_stats2_history_x60, qex_stats2_history_brell"
        self.run("mysql", f"ANALYZE TABLE {tables};\nGRANT SELECT ON {self.name}.* TO "
                          f"'{self.env['MYSQL_USER']}'@'127.0.0.1';\n")

    def config(self, backend, port=None):
        """The configuration that reaches the database (at `port`, a pooler in front, if given)."""
        p = "PG" if backend == "postgres" else "MYSQL"
        kind = "postgres" if backend == "postgres" else "mysql"
        return (f"db_type={kind}\nconnect_string={self.env[p + '_USER']}:{self.env[p + '_PASSWORD']}@127.0.0.1:"
                f"{port or self.env[p + '_PORT']}/{self.name}\n")


def sqlite_file(path, work, servers):
    """The generated rows of `servers` (a list of generator arguments each) in one SQLite file."""
    con = sqlite3.connect(path)
    with open(SCHEMA) as f:
        con.executescript(f.read())
    for i, args in enumerate(servers):
        part = os.path.join(work, f"part-{i}.db")
        subprocess.run([GENERATOR, *args, "--sqlite", part], check=True, capture_output=True)
        con.executescript(f"ATTACH '{part}' AS part; BEGIN;"
                          "INSERT INTO qex_stats2_history SELECT * FROM part.qex_stats2_history;"
                          "INSERT INTO qex_stats2_history_x60 SELECT * FROM part.qex_stats2_history_x60;"
                          "INSERT INTO qex_stats2_history_brell SELECT * FROM part.qex_stats2_history_brell;"
                          "COMMIT; DETACH part;")
        os.remove(part)
    con.close()
