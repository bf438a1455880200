"""Large account counts for tools/bench: a 10-minute window over many accounts, account names from
the account database with and without entries, the control panel's helper answering for every
account, and a large administrators' answer.

The databases are small SQLite files written here (five sampling instants two minutes apart, every
account present at each), cached under <build>/bench/. The window is fixed, so they never go stale.
"""
import json
import os
import sqlite3

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCHEMA = os.path.join(ROOT, "tests", "fixtures", "schema.sql")
PANEL = "/usr/share/qex-stats3/scripts/qexstats-morvo-helper"
FIRST_UID = 100001
RESELLER_OFFSET = 1000000000
START = 1704067200  # 2024-01-01 00:00 UTC: the window is START .. START + 600
WINDOW = ["--from", "2024-01-01 00:00", "--to", "2024-01-01 00:10"]
COLUMNS = ("cpu", "cpu_limit", "cpu_fault", "mep", "mep_limit", "mep_fault", "io", "io_limit", "io_fault", "mem",
           "mem_limit", "mem_fault", "lmemphy", "memphy", "memphy_fault", "lnproc", "nproc", "nproc_fault", "liops",
           "iops", "iops_fault")

# A panel helper that knows every account: user-info-sys answers for each id it is given.
PANEL_SCRIPT = """#!/usr/bin/python3
import json, sys
cmd = sys.argv[1] if len(sys.argv) > 1 else ""
if cmd == "user-info-sys":
    users = []
    for a in sys.argv[2:]:
        u = int(a)
        users.append({"uid": u, "username": f"u{u}", "email": "", "locale": "en", "display_name": "",
                      "reseller": f"r{u // 100}", "domain": f"d{u}.example"})
    json.dump({"users": users, "unresolved": []}, sys.stdout)
elif cmd == "admins":
    path = "/usr/share/qex-stats3/scripts/admins.json"
    sys.stdout.write(open(path).read() if __import__("os").path.exists(path) else "[]")
elif cmd == "reseller-users":
    sys.stdout.write("[]")
else:
    sys.exit(9)
"""


def usage(uid, k):
    """One sample's figures, in COLUMNS order: varied, within the limits, no faults."""
    v = {"cpu": uid % 97 + k, "cpu_limit": 100, "mep": uid % 5, "mep_limit": 20, "io": uid % 1000 * 10,
         "io_limit": 10240, "mem": uid % 5000 + 100, "mem_limit": 262144, "memphy": uid % 3000 + 50,
         "lmemphy": 262144, "nproc": uid % 7 + 10, "lnproc": 100, "iops": uid % 11, "liops": 1024}
    return tuple(v.get(c, 0) for c in COLUMNS)


def accounts_db(cache, count):
    """Every account at each of five instants; one account in a hundred is a reseller with its
    own container."""
    path = os.path.join(cache, f"accounts{count}.db")
    if os.path.exists(path):
        return path
    tmp = path + ".tmp"
    if os.path.exists(tmp):
        os.remove(tmp)
    con = sqlite3.connect(tmp)
    with open(SCHEMA) as f:
        con.executescript(f.read())
    ids = [FIRST_UID + i for i in range(count)]
    ids += [RESELLER_OFFSET + u for u in ids[::100]]
    cols = ", ".join(("id", "created", "server_id") + COLUMNS)
    marks = ", ".join("?" * (3 + len(COLUMNS)))
    for k in range(5):
        t = START + 60 + 120 * k
        rows = [(0, t, "localhost") + (0,) * len(COLUMNS)]
        rows += [(u, t, "localhost") + usage(u, k) for u in ids]
        con.executemany(f"INSERT INTO qex_stats2_history ({cols}) VALUES ({marks})", rows)
    con.commit()
    con.close()
    os.rename(tmp, path)
    return path


def account_ids(count):
    return [FIRST_UID + i for i in range(count)]


def write_passwd(box_etc, uids, extra=()):
    """The sandbox's account database: root, nobody, an entry per uid and the extra (name, uid)s."""
    entries = [("root", 0), ("nobody", 65534)] + [(f"u{u}", u) for u in uids] + list(extra)
    with open(os.path.join(box_etc, "passwd"), "w") as f:
        f.writelines(f"{n}:x:{u}:{u}::/nonexistent:/bin/false\n" for n, u in entries)


def install_panel(box_share, admins=None):
    scripts = os.path.join(box_share, "qex-stats3", "scripts")
    os.makedirs(scripts, exist_ok=True)
    path = os.path.join(scripts, os.path.basename(PANEL))
    with open(path, "w") as f:
        f.write(PANEL_SCRIPT)
    os.chmod(path, 0o755)
    admins_path = os.path.join(scripts, "admins.json")
    if admins is None:
        if os.path.exists(admins_path):
            os.remove(admins_path)
    else:
        with open(admins_path, "w") as f:
            json.dump(admins, f)


def remove_panel(box_share):
    path = os.path.join(box_share, "qex-stats3", "scripts", os.path.basename(PANEL))
    if os.path.exists(path):
        os.remove(path)


def unnamed(doc_path):
    """How many records of the document lack a name, a domain or a reseller."""
    with open(doc_path) as f:
        doc = json.load(f)
    users = doc.get("users", [])
    missing = sum(1 for u in users if "N/A" in (u.get("username"), u.get("domain"), u.get("reseller")))
    missing += sum(1 for r in doc.get("resellers", []) if r.get("name") == "N/A")
    return missing


def table_names(table_path):
    """How many account lines the table (as written to a pipe) holds, and how many of them show
    "N/A" for the user name, the reseller or the domain."""
    shown = missing = 0
    with open(table_path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    # The accounts follow the two header lines and end at the count line.
    for line in lines[3:]:
        if not line or line[0].isdigit():
            break
        shown += 1
        missing += "N/A" in line[3:].split()[1:4]
    return shown, missing
