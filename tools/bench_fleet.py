"""tools/bench --fleet: a central database at fleet scale on PostgreSQL or MariaDB.

Loads (or reuses) three databases on the benchmark's throwaway server: `fleet`, 20 servers x 1000
accounts (1 day of raw rows, 30 days of hourly rows each, from tessaro-generate-sample with one
seed per server), `fleet_part`, the same rows in tables partitioned by day (pg_partman's native
partitions, MariaDB's PARTITION BY RANGE; tests/fixtures/central_schema.py), and `fleet_one`, the
first server's rows alone. Then, side by side in one run:

- the fleet summary (--all-servers) of the last 10 minutes, day and 30 days against the server's
  own client running the same statements (tessaro-print-sql --all-servers);
- each single-server report on the shared database beside the same report on `fleet_one`;
- plain beside partitioned tables;
- on PostgreSQL, the fleet summaries and one server's 30-day summary with more parallel
  workers, more work_mem and a random_page_cost for data in cache or on SSD, set on the database
  as an administrator would, and the single-server rows again with all three.

Documents are compared wherever two runs must agree (shared and alone, plain and partitioned).
The windows end where the data ends, so a kept database never goes stale.
"""
import concurrent.futures
import contextlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "fixtures"))
import bench_servers  # noqa: E402
import central_schema  # noqa: E402

SERVERS = 20
ACCOUNTS = 1000
DAYS = 30
RAW_DAYS = 1
FIRST_UID = 1001
PLAIN, PARTITIONED, ONE = "fleet", "fleet_part", "fleet_one"
MARK = "tessaro_bench_fleet"
PG_SUPERUSER = "postgres"
FLEET_WINDOWS = [("10m", 600), ("1d", 86400), ("30d", 30 * 86400)]
SINGLE = [("summary 10m", 600, []), ("summary 1d", 86400, []), ("summary 30d", 30 * 86400, []),
          ("history 30d at 1h", 30 * 86400, ["--id", str(FIRST_UID), "--time-unit", "1h"])]
FLEET_TARGETS_MS = {"postgres": {"1d": 5000, "30d": 15000}}
ALONE_TARGET = 1.2
# PostgreSQL settings of the database the reports are timed with, the server's defaults first;
# the last is what the README recommends for a central database.
SETTINGS = [("defaults", {}), ("4 workers", {"max_parallel_workers_per_gather": "4"}),
            ("work_mem 64MB", {"work_mem": "'64MB'"}), ("random_page_cost 1.1", {"random_page_cost": "1.1"}),
            ("all three", {"max_parallel_workers_per_gather": "4", "work_mem": "'64MB'", "random_page_cost": "1.1"})]
RECOMMENDED = SETTINGS[-1]


def say(text):
    print(f"==> {text}", file=sys.stderr, flush=True)


def server_ids(count):
    return [f"web{i:02d}" for i in range(1, count + 1)]


# ---- outside the namespace: the databases ---------------------------------------------------------

def admin(env, backend, db=None):
    """The server's administrator on its socket (PostgreSQL's superuser makes databases and loads
    pg_partman)."""
    if backend == "postgres":
        return ["runuser", "-u", "postgres", "--", bench_servers.PSQL, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h",
                env["PG_SOCKET_DIR"], "-p", env["PG_PORT"], "-U", PG_SUPERUSER, "-d", db or "postgres"]
    return ["mariadb", "--no-defaults", f"--socket={env['MYSQL_SOCKET']}", "-u", "root", *([db] if db else [])]


def admin_sql(env, backend, db, sql):
    return subprocess.run(admin(env, backend, db), input=sql, text=True, check=True, capture_output=True).stdout


def loaded(env, backend, db):
    extra = ["-A", "-t"] if backend == "postgres" else ["--batch", "--skip-column-names"]
    try:
        out = subprocess.run(admin(env, backend, db) + extra, input=f"SELECT meta FROM {MARK};\n", text=True,
                             check=True, capture_output=True, timeout=60).stdout
        return json.loads(out.strip() or "{}")
    except (subprocess.SubprocessError, ValueError):
        return {}


def generator_args(gen, backend, server, seed, end, accounts):
    return [gen, "--format", "pg" if backend == "postgres" else "mysql", "--accounts", str(accounts), "--days",
            str(DAYS), "--raw-days", str(RAW_DAYS), "--now", str(end), "--first-uid", str(FIRST_UID), "--server-id",
            server, "--seed", str(seed)]


def load_server(env, backend, db, argv):
    producer = subprocess.Popen(["nice", *argv], stdout=subprocess.PIPE)
    subprocess.run(admin(env, backend, db), stdin=producer.stdout, check=True, stdout=subprocess.DEVNULL)
    producer.stdout.close()
    if producer.wait() != 0:
        raise SystemExit(f"the generator failed: {' '.join(argv)}")


def ensure(env, backend, gen, db, servers, layout, accounts, end):
    """The database `db` holding `servers` in `layout`, loaded unless it holds that already."""
    want = {"servers": servers, "accounts": accounts, "days": DAYS, "raw_days": RAW_DAYS, "layout": layout,
            "end": end, "version": 3}
    meta = loaded(env, backend, db)
    if all(meta.get(k) == v for k, v in want.items()):
        say(f"reusing {db} on {backend}")
        return meta
    say(f"loading {len(servers)} servers x {accounts} accounts into {db} on {backend} ({layout})")
    start = time.monotonic()
    if backend == "postgres":
        # Owned by the test account, which may then set the database's parallel workers.
        admin_sql(env, backend, None,
                  f"DROP DATABASE IF EXISTS {db} WITH (FORCE);\nCREATE DATABASE {db} OWNER {env['PG_USER']};\n")
    else:
        admin_sql(env, backend, None, f"DROP DATABASE IF EXISTS {db};\nCREATE DATABASE {db};\n")
    first, last = end - (DAYS + 1) * 86400, end + 86400
    if layout == "plain":
        tables = ";\n".join(central_schema.statements()[0]) + ";\n"
    elif backend == "postgres":
        tables = central_schema.postgres(first, last, with_indexes=False)
    else:
        tables = central_schema.mariadb(first, last, with_indexes=False)
    prologue = "SET GLOBAL innodb_log_file_size = 1073741824;\n" if backend == "mariadb" else ""
    admin_sql(env, backend, db, prologue + tables)
    seeds = {s: i + 1 for i, s in enumerate(server_ids(SERVERS))}
    # Every server's stream at once, each in time order: the rows lie in about time order, as those
    # of collectors writing side by side do (server after server would lay them out by server).
    with concurrent.futures.ThreadPoolExecutor(len(servers)) as pool:
        jobs = [pool.submit(load_server, env, backend, db, generator_args(gen, backend, s, seeds[s], end, accounts))
                for s in servers]
        for job in jobs:
            job.result()
    say(f"indexes and planner statistics of {db}")
    if backend == "postgres":
        admin_sql(env, backend, db, central_schema.indexes())
        # As autovacuum leaves a table: planner statistics and the visibility map of index-only scans.
        subprocess.run(admin(env, backend, db), input="VACUUM ANALYZE;\n", text=True, check=True, capture_output=True)
        admin_sql(env, backend, db, f"GRANT SELECT ON ALL TABLES IN SCHEMA public TO {env['PG_USER']};\n")
    else:
        admin_sql(env, backend, db, central_schema.indexes() +
                  "ANALYZE TABLE qex_stats2_history, qex_stats2_history_x60, qex_stats2_history_brell;\n"
                  f"GRANT SELECT ON {db}.* TO '{env['MYSQL_USER']}'@'127.0.0.1';\n")
    meta = dict(want, load_seconds=round(time.monotonic() - start, 1))
    admin_sql(env, backend, db, f"CREATE TABLE {MARK} (meta TEXT);\nINSERT INTO {MARK} VALUES ('{json.dumps(meta)}');\n")
    return meta


def main(a, paths, build, bench):
    """tools/bench --fleet: the databases, the measurements inside the sandbox, the tables."""
    cache = os.path.join(build, "bench")
    os.makedirs(cache, exist_ok=True)
    env = bench_servers.start(os.path.join(cache, "servers"), keep=a.keep_servers)
    servers = server_ids(a.fleet_servers)
    gen = paths["tessaro-generate-sample"]
    end = loaded(env, a.backend, PLAIN).get("end") or int(time.time()) // 3600 * 3600
    metas = {PLAIN: ensure(env, a.backend, gen, PLAIN, servers, "plain", a.fleet_accounts, end),
             ONE: ensure(env, a.backend, gen, ONE, servers[:1], "plain", a.fleet_accounts, end)}
    if not a.fleet_plain_only:
        metas[PARTITIONED] = ensure(env, a.backend, gen, PARTITIONED, servers, "partitioned", a.fleet_accounts, end)
    box = bench.make_sandbox()
    try:
        params = {"fleet": True, "box": box, "paths": paths, "reps": a.reps, "backend": a.backend, "env": env,
                  "end": end, "servers": servers, "databases": list(metas), "explain": a.explain,
                  "only": [o for o in a.only.split(",") if o]}
        params_file = os.path.join(box, "params.json")
        with open(os.open(params_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            json.dump(params, f)
        proc = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, bench.__file__,
                               "--inside", params_file], stdout=subprocess.PIPE, text=True)
        if proc.returncode != 0:
            raise SystemExit(proc.returncode)
        *text, last = proc.stdout.rstrip("\n").split("\n")
        results = json.loads(last)
    finally:
        shutil.rmtree(box, True)
    if text:
        print("\n".join(text))
    loads = ", ".join(f"{db} in {m.get('load_seconds', '?')} s" for db, m in metas.items())
    print(f"\nDatabase: {a.backend}, {len(servers)} servers x {a.fleet_accounts} accounts ({RAW_DAYS} day raw, {DAYS} "
          f"days hourly each; loaded: {loads}); medians of {a.reps} alternating runs\n")
    print(report(results, a.backend))
    with open(os.path.join(cache, f"results-fleet-{a.backend}.json"), "w") as f:
        json.dump(results, f, indent=1)


# ---- inside the namespace: measurements -----------------------------------------------------------

def connect_string(env, backend, db):
    p = "PG" if backend == "postgres" else "MYSQL"
    return f"{env[p + '_USER']}:{env[p + '_PASSWORD']}@127.0.0.1:{env[p + '_PORT']}/{db}"


class FleetRunner:
    def __init__(self, params, bench, work):
        self.p, self.bench, self.work = params, bench, work
        self.backend, self.env = params["backend"], params["env"]
        argv, self.client_env = bench_servers.credentials(self.env, self.backend, work)
        own_db = self.env["PG_DB"] if self.backend == "postgres" else self.env["MYSQL_DB"]
        self.client_argv = {db: [db if a == own_db else a for a in argv] for db in params["databases"]}
        if self.backend == "postgres":
            # The password is good for every database of the server.
            with open(self.client_env["PGPASSFILE"], "w") as f:
                f.write(f"127.0.0.1:{self.env['PG_PORT']}:*:{self.env['PG_USER']}:{self.env['PG_PASSWORD']}\n")
            self.client_env = dict(self.client_env, PGOPTIONS=bench_servers.PG_SESSION)

    def configure(self, db, server):
        text = (f"db_type={'postgres' if self.backend == 'postgres' else 'mysql'}\n"
                f"connect_string={connect_string(self.env, self.backend, db)}\nserver_id={server}\n")
        for path in ("/etc/sysconfig/qexstats2", os.path.join(self.work, "print-sql.conf")):
            with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
                f.write(text)

    def window(self, seconds):
        end = self.p["end"] + 60  # the window holds the last instant
        fmt = "%Y-%m-%d %H:%M"
        return ["--from", time.strftime(fmt, time.gmtime(end - seconds)), "--to", time.strftime(fmt, time.gmtime(end))]

    def program(self, db, server, args, out):
        self.configure(db, server)
        wall, cpu, code = self.bench.spawn([self.p["paths"]["tessaro-statistics"], "--json", *args], out)
        if code != 0:
            raise SystemExit(f"tessaro-statistics {' '.join(args)} on {db} exited with {code}")
        return wall, cpu

    def client(self, db, seconds):
        """The client on the fleet report's statements, as tessaro-print-sql captures them."""
        self.configure(db, self.p["servers"][0])
        end = self.p["end"] + 60
        st = json.loads(subprocess.run([self.p["paths"]["tessaro-print-sql"], "--config",
                                        os.path.join(self.work, "print-sql.conf"), "--all-servers", "--from",
                                        str(end - seconds), "--to", str(end), "--limit", "10"], check=True,
                                       capture_output=True, text=True).stdout)["statements"]
        script = os.path.join(self.work, f"client-{db}-{seconds}.sql")
        bench_servers.client_script(self.backend, st, script, "--tessaro-main--")
        out = os.path.join(self.work, "client.out")

        def run():
            wall, cpu, code = self.bench.spawn(self.client_argv[db], out, script, self.client_env)
            if code != 0:
                with open(out + ".err") as f:
                    raise SystemExit(f"{self.backend} client failed: {f.read()}")
            return wall, cpu
        return run

    def as_owner(self, db, sql):
        """A statement of the database's owner, the test account (the sandbox knows no postgres user)."""
        subprocess.run(self.client_argv[db], input=sql + ";\n", text=True, check=True, capture_output=True,
                       env=dict(os.environ, **self.client_env))

    @contextlib.contextmanager
    def settings(self, databases, setting):
        """PostgreSQL settings of the databases for the runs inside (nothing on MariaDB)."""
        keys = sorted({k for _, each in SETTINGS for k in each})
        apply = self.backend == "postgres" and setting
        try:
            for db in databases if apply else ():
                for k in keys:
                    self.as_owner(db, f"ALTER DATABASE {db} SET {k} = {setting[k]}" if k in setting else
                                  f"ALTER DATABASE {db} RESET {k}")
            yield
        finally:
            for db in databases if apply else ():
                for k in keys:
                    self.as_owner(db, f"ALTER DATABASE {db} RESET {k}")

    def alternate(self, runs):
        """Each run of `runs` (name -> callable giving wall, cpu) in turn, reps times; medians in ms."""
        walls = {name: [] for name in runs}
        for _ in range(self.p["reps"]):
            for name, run in runs.items():
                walls[name].append(run()[0])
        return {name: statistics.median(w) * 1000 for name, w in walls.items()}

    def same_documents(self, outs, what):
        texts = []
        for path in outs:
            with open(path) as f:
                texts.append(re.sub(r'"timestamp":\d+', '"timestamp":0', f.read()))
        if any(t != texts[0] for t in texts):
            raise SystemExit(f"{what}: the documents differ ({', '.join(outs)})")
        return json.loads(texts[0])


def fleet_rows(r, databases):
    rows = []
    for label, seconds in FLEET_WINDOWS:
        say(f"fleet summary {label}")
        args = ["--all-servers", *r.window(seconds)]
        outs = {db: os.path.join(r.work, f"fleet-{db}.out") for db in databases if db != ONE}
        runs = {"program": lambda: r.program(PLAIN, r.p["servers"][0], args, outs[PLAIN]),
                "client": r.client(PLAIN, seconds)}
        if PARTITIONED in outs:
            runs["partitioned"] = lambda: r.program(PARTITIONED, r.p["servers"][0], args, outs[PARTITIONED])
        ms = r.alternate(runs)
        doc = r.same_documents(list(outs.values()), f"fleet {label}, plain and partitioned")
        rows.append({"section": "fleet", "workload": f"fleet summary {label}", "program_ms": ms["program"],
                     "client_ms": ms["client"], "partitioned_ms": ms.get("partitioned"),
                     "servers": len(doc["servers"]), "accounts": sum(s["accounts"] for s in doc["servers"])})
    return rows


def alone_rows(r, databases, setting=("defaults", {})):
    rows = []
    server = r.p["servers"][0]
    for name, seconds, extra in SINGLE:
        say(f"{name} on the shared database and alone ({setting[0]})")
        args = [*r.window(seconds), *extra]
        outs = {db: os.path.join(r.work, f"single-{db}.out") for db in databases}
        runs = {db: (lambda db=db: r.program(db, server, args, outs[db])) for db in databases}
        with r.settings(databases, setting[1]):
            ms = r.alternate(runs)
        r.same_documents(list(outs.values()), f"{name}, shared, partitioned and alone")
        rows.append({"section": "alone", "workload": name, "setting": setting[0], "alone_ms": ms[ONE],
                     "shared_ms": ms[PLAIN], "partitioned_ms": ms.get(PARTITIONED)})
    return rows


def settings_rows(r):
    """The fleet summaries and one server's 30-day summary on the shared database with each of
    SETTINGS set on the database in turn, as an administrator sets them."""
    rows = []
    workloads = [(f"fleet summary {label}", ["--all-servers", *r.window(seconds)]) for label, seconds in FLEET_WINDOWS[1:]]
    workloads.append(("summary 30d of one server", r.window(30 * 86400)))
    for name, args in workloads:
        say(f"{name} with {'; '.join(label for label, _ in SETTINGS)}")
        out = os.path.join(r.work, "settings.out")

        def run(setting):
            with r.settings([PLAIN], setting):
                return r.program(PLAIN, r.p["servers"][0], args, out)
        ms = r.alternate({label: (lambda setting=setting: run(setting)) for label, setting in SETTINGS})
        for label, _ in SETTINGS:
            rows.append({"section": "settings", "workload": name, "setting": label, "ms": ms[label],
                         "to_default": ms[label] / ms[SETTINGS[0][0]]})
    return rows


def plans(r, databases):
    """The plans of the 1-day fleet statement, for --explain."""
    end = r.p["end"] + 60
    for db in databases:
        if db == ONE:
            continue
        r.configure(db, r.p["servers"][0])
        out = json.loads(subprocess.run([r.p["paths"]["tessaro-print-sql"], "--config",
                                         os.path.join(r.work, "print-sql.conf"), "--all-servers", "--from",
                                         str(end - 86400), "--to", str(end), "--explain"], check=True,
                                        capture_output=True, text=True).stdout)
        print(f"\nPlan of the 1-day fleet statement on {db} ({r.backend}):\n" + "\n".join(out["plans"][-1]))


def inside(params, bench):
    bench.mount_sandbox(params["box"])
    work = tempfile.mkdtemp(prefix="tessaro-bench-fleet-")
    r = FleetRunner(params, bench, work)
    databases = params["databases"]
    picked = lambda name: bench.wanted(params["only"], name)  # noqa: E731
    results = []
    if picked("fleet"):
        results += fleet_rows(r, databases)
    if picked("alone"):
        results += alone_rows(r, databases)
        if params["backend"] == "postgres":
            results += alone_rows(r, databases, RECOMMENDED)
    if params["backend"] == "postgres" and picked("settings"):
        results += settings_rows(r)
    if params["explain"]:
        plans(r, databases)
    shutil.rmtree(work, True)
    print(json.dumps(results))


# ---- the tables -----------------------------------------------------------------------------------

def markdown(head, rows):
    widths = [max(len(h), *(len(x[i]) for x in rows)) for i, h in enumerate(head)]
    line = lambda cells: "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"  # noqa: E731
    return "\n".join([line(head), "|" + "|".join("-" * (w + 2) for w in widths) + "|"] + [line(x) for x in rows])


def seconds(ms):
    return "-" if ms is None else f"{ms / 1000:.2f} s" if ms >= 1000 else f"{ms:.0f} ms"


def report(results, backend):
    out, notes = [], []
    fleet = [x for x in results if x["section"] == "fleet"]
    if fleet:
        out.append(markdown(["workload", "servers", "accounts", "program", "client", "ratio", "partitioned", "ratio"],
                            [[x["workload"], str(x["servers"]), str(x["accounts"]), seconds(x["program_ms"]),
                              seconds(x["client_ms"]), f"{x['program_ms'] / x['client_ms']:.2f}",
                              seconds(x["partitioned_ms"]),
                              "-" if x["partitioned_ms"] is None else f"{x['partitioned_ms'] / x['program_ms']:.2f}"]
                             for x in fleet]))
        for x in fleet:
            target = FLEET_TARGETS_MS.get(backend, {}).get(x["workload"].rsplit(" ", 1)[-1])
            if target:
                notes.append(f"{'ok  ' if x['program_ms'] <= target else 'MISS'} {x['workload']}: "
                             f"{seconds(x['program_ms'])} (target <= {seconds(target)})")
    alone = [x for x in results if x["section"] == "alone"]
    if alone:
        out.append(markdown(["report of one server", "settings", "alone", "shared", "ratio", "shared, partitioned",
                             "ratio"],
                            [[x["workload"], x["setting"], seconds(x["alone_ms"]), seconds(x["shared_ms"]),
                              f"{x['shared_ms'] / x['alone_ms']:.2f}", seconds(x["partitioned_ms"]),
                              "-" if x["partitioned_ms"] is None else f"{x['partitioned_ms'] / x['alone_ms']:.2f}"]
                             for x in alone]))
        for x in alone:
            ratio = x["shared_ms"] / x["alone_ms"]
            notes.append(f"{'ok  ' if ratio <= ALONE_TARGET else 'MISS'} {x['workload']} on the shared database "
                         f"({x['setting']}): {ratio:.2f}x alone (target <= {ALONE_TARGET})")
    settings = [x for x in results if x["section"] == "settings"]
    if settings:
        out.append(markdown(["workload", "database settings", "time", "to the defaults"],
                            [[x["workload"], x["setting"], seconds(x["ms"]), f"{x['to_default']:.2f}"]
                             for x in settings]))
    return "\n\n".join(out + ["\n".join(notes)])
