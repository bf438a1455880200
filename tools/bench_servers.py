"""PostgreSQL and MariaDB for tools/bench: throwaway servers with caches that hold the data, three
hosts' statistics in one database, and the command-line clients running the captured statements.

The servers are the test servers of tests/servers (started in <build>/bench/servers with large
buffers) on 127.0.0.1; the program and the clients both reach them over TCP loopback. Loaded
data is kept and reused while it still reaches past the current time.
"""
import json
import os
import re
import shlex
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCHEMA = os.path.join(ROOT, "tests", "fixtures", "schema.sql")
PSQL = "/usr/lib/postgresql/15/bin/psql"
BACKENDS = ("postgres", "mariadb")
# Three hosts share the database; the reports read the first. The fourth holds one account with
# 100 000 raw minutes for the long history.
HOSTS = ("localhost", "host2", "host3")
BIG_HISTORY_HOST = "history100k"
AHEAD = 6 * 3600  # loaded data reaches this far past the load, so it stays usable for hours
BUFFERS = {"TESSARO_PG_SHARED_BUFFERS": "4GB", "TESSARO_MY_BUFFER_POOL": "4G"}
# The program's own PostgreSQL session options (db/engine/postgres/postgres_backend.cpp), which psql
# gets through PGOPTIONS in its startup packet as the program sends them.
PG_SESSION = "-c extra_float_digits=3 -c jit=off"


def say(text):
    print(f"==> {text}", file=sys.stderr, flush=True)


def read_settings(state):
    env = {}
    with open(os.path.join(state, "servers.env")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            env[key] = shlex.split(value)[0] if value else ""
    return env


def running(state):
    """The settings of servers that an earlier --keep-servers run left at `state` and that still
    answer, or None."""
    try:
        env = read_settings(state)
        for backend in BACKENDS:
            admin_query(env, backend, "SELECT 1")
    except (OSError, KeyError, subprocess.SubprocessError):
        return None
    return env


def start(state, keep=False):
    """Starts both servers (or reuses the kept ones at `state`); returns their settings. Started
    servers end with this process, or with keep=True live on for AHEAD seconds, as long as their
    data stays usable, so that later runs skip the load (tests/servers/stop.sh STATE ends them)."""
    env = running(state)
    if env is not None:
        say(f"reusing the servers at {state}")
        return env
    script = os.path.join(ROOT, "tests", "servers", "start.sh")
    environment = dict(os.environ, **BUFFERS)
    if not keep:
        subprocess.run([script, state], check=True, env=environment)
        return read_settings(state)
    # The servers live as long as the process that started start.sh: here a sleep of its own session.
    owner = subprocess.Popen(["sh", "-c", '"$0" "$1" >&2; echo $?; exec sleep "$2" >/dev/null 2>&1',
                              script, state, str(AHEAD)], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                             text=True, env=environment, start_new_session=True)
    status = owner.stdout.readline().strip()
    owner.stdout.close()
    if status != "0":
        raise SystemExit(f"starting the servers failed ({status or 'no status'})")
    return read_settings(state)


def admin_command(env, backend):
    """A client that loads data through the server's socket."""
    if backend == "postgres":
        return ["runuser", "-u", "postgres", "--", PSQL, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h",
                env["PG_SOCKET_DIR"], "-p", env["PG_PORT"], "-U", env["PG_USER"], "-d", env["PG_DB"]]
    return ["mariadb", "--no-defaults", f"--socket={env['MYSQL_SOCKET']}", "-u", "root", env["MYSQL_DB"]]


def admin_sql(env, backend, sql):
    return subprocess.run(admin_command(env, backend), input=sql, text=True, check=True, capture_output=True).stdout


def admin_query(env, backend, sql):
    """The unadorned rows of one statement, a line each."""
    extra = ["-A", "-t"] if backend == "postgres" else ["--batch", "--skip-column-names"]
    return subprocess.run(admin_command(env, backend) + extra, input=sql + ";\n", text=True, check=True,
                          capture_output=True, timeout=60).stdout


def schema_parts():
    """The schema's tables and its indexes, apart, so that data loads before the indexes."""
    with open(SCHEMA) as f:
        text = "\n".join(line for line in f.read().splitlines() if not line.strip().startswith("--"))
    statements = [s.strip() for s in text.split(";") if s.strip()]
    tables = [s for s in statements if s and not s.upper().startswith("CREATE INDEX")]
    indexes = [s for s in statements if s.upper().startswith("CREATE INDEX")]
    return tables, indexes


LOAD_MARK = "tessaro_bench_load"  # a table holding the description of the data loaded


def loaded(env, backend):
    """The description of the data the server holds, or {}."""
    try:
        return json.loads(admin_query(env, backend, f"SELECT meta FROM {LOAD_MARK}").strip() or "{}")
    except (subprocess.SubprocessError, ValueError):
        return {}


def ensure_data(env, backend, gen, accounts, days, seed, first_uid):
    """Loads the hosts' data unless the server holds a load of the same data that still covers
    the current time."""
    want = {"accounts": accounts, "days": days, "seed": seed, "hosts": list(HOSTS), "version": 2}
    meta = loaded(env, backend)
    if all(meta.get(k) == v for k, v in want.items()) and meta.get("now", 0) - time.time() > 1800:
        say(f"reusing the {backend} data (until {meta['now'] - int(time.time())} s from now)")
        return meta
    now = int(time.time()) + AHEAD
    tables, indexes = schema_parts()
    fmt = "pg" if backend == "postgres" else "mysql"
    drop = "".join(f"DROP TABLE IF EXISTS {t};\n" for t in
                   ("qex_stats2_history", "qex_stats2_history_x60", "qex_stats2_history_brell", LOAD_MARK))
    prologue = "SET GLOBAL innodb_log_file_size = 1073741824;\n" if backend == "mariadb" else ""
    admin_sql(env, backend, prologue + drop + ";\n".join(tables) + ";\n")
    start_time = time.monotonic()
    streams = [(host, ["--accounts", str(accounts), "--days", str(days), "--seed", str(seed + i)])
               for i, host in enumerate(HOSTS)]
    streams.append((BIG_HISTORY_HOST, ["--accounts", "1", "--days", "70", "--raw-days", "70", "--hourly-days", "0",
                                       "--seed", str(seed)]))
    for host, extra in streams:
        say(f"loading {host} into {backend}")
        producer = subprocess.Popen([gen, "--format", fmt, "--now", str(now), "--first-uid", str(first_uid),
                                     "--server-id", host, *extra], stdout=subprocess.PIPE)
        subprocess.run(admin_command(env, backend), stdin=producer.stdout, check=True, stdout=subprocess.DEVNULL)
        producer.stdout.close()
        if producer.wait() != 0:
            raise SystemExit(f"the generator failed for {host}")
    say(f"indexes and planner statistics on {backend}")
    analyze = ("ANALYZE;\n" if backend == "postgres" else
               "ANALYZE TABLE qex_stats2_history, qex_stats2_history_x60, qex_stats2_history_brell;\n")
    admin_sql(env, backend, ";\n".join(indexes) + ";\n" + analyze)
    meta = dict(want, now=now, load_seconds=round(time.monotonic() - start_time, 1))
    admin_sql(env, backend, f"CREATE TABLE {LOAD_MARK} (meta TEXT);\nINSERT INTO {LOAD_MARK} VALUES "
                            f"('{json.dumps(meta)}');\n")
    return meta


def program_config(env, backend, host):
    if backend == "postgres":
        return (f"db_type=postgres\nconnect_string={env['PG_USER']}:{env['PG_PASSWORD']}@127.0.0.1:{env['PG_PORT']}"
                f"/{env['PG_DB']}\nserver_id={host}\n")
    return (f"db_type=mysql\nconnect_string={env['MYSQL_USER']}:{env['MYSQL_PASSWORD']}@127.0.0.1:"
            f"{env['MYSQL_PORT']}/{env['MYSQL_DB']}\nserver_id={host}\n")


def connect_string(env, backend):
    p = "PG" if backend == "postgres" else "MYSQL"
    return f"{env[p + '_USER']}:{env[p + '_PASSWORD']}@127.0.0.1:{env[p + '_PORT']}/{env[p + '_DB']}"


def credentials(env, backend, work):
    """Client credentials in a private file (never on a command line); returns (argv, environment)."""
    if backend == "postgres":
        path = os.path.join(work, "pgpass")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(f"127.0.0.1:{env['PG_PORT']}:{env['PG_DB']}:{env['PG_USER']}:{env['PG_PASSWORD']}\n")
        argv = [PSQL, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", env["PG_PORT"],
                "-U", env["PG_USER"], "-d", env["PG_DB"]]
        return argv, {"PGPASSFILE": path}
    path = os.path.join(work, "my.cnf")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(f"[client]\nuser={env['MYSQL_USER']}\npassword={env['MYSQL_PASSWORD']}\nhost=127.0.0.1\n"
                f"port={env['MYSQL_PORT']}\nprotocol=TCP\n")
    return ["/usr/bin/mariadb", f"--defaults-file={path}", "--batch", "--skip-column-names", env["MYSQL_DB"]], {}


def literal(value):
    return "'" + value.replace("'", "''") + "'"


def client_script(backend, statements, path, marker, session=""):
    """The captured statements with their binds written in as literals; the marker line comes
    before the last statement's rows."""
    lines = [session] if session else []
    for k, s in enumerate(statements):
        sql = s["sql"]
        if backend == "postgres":
            for i in range(len(s["binds"]), 0, -1):
                sql = sql.replace(f"${i}", literal(s["binds"][i - 1]))
        else:
            parts = sql.split("?")
            assert len(parts) == len(s["binds"]) + 1, "a bind marker per bound value"
            sql = parts[0] + "".join(literal(b) + p for b, p in zip(s["binds"], parts[1:]))
        if k == len(statements) - 1:
            lines.append(f"\\echo {marker}" if backend == "postgres" else f"SELECT '{marker}';")
        lines.append(sql + ";")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def explain(argv, env_extra, backend, statement, session=""):
    """The plan of the main statement with the real binds (PostgreSQL: with run times)."""
    tmp = statement_copy = dict(statement)
    prefix = "EXPLAIN (ANALYZE, BUFFERS) " if backend == "postgres" else "EXPLAIN "
    statement_copy["sql"] = prefix + statement["sql"]
    path = "/tmp/tessaro-bench-explain.sql"
    client_script(backend, [tmp], path, "--plan--", session)
    with open(path) as f:
        out = subprocess.run(argv, stdin=f, capture_output=True, text=True, env=dict(os.environ, **env_extra))
    os.remove(path)
    return re.sub(r"^--plan--\n", "", out.stdout + out.stderr, flags=re.M)
