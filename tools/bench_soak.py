"""tools/bench --soak: the long form of the cursor's soak test that tests/e2e runs short.

A collector writes a minute at a time into SQLite (WAL and rollback journal), PostgreSQL and
MariaDB while runs with --since-cursor start at random intervals of 5 seconds to 7 minutes of
simulated time, some killed at a random moment, some during a transaction of the collector: the
windows whose output counts must tile the whole span, every minute once, and together hold the
figures of one report over it (tests/e2e/test_backends_cursor_soak.py). Prints the test's own
tally per backend: runs, kills, runs during a commit, windows, minutes.
"""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MINUTES = 600  # ten simulated hours per backend
TICK = 0.25    # seconds per simulated minute


def run(build, program, minutes=MINUTES, tick=TICK):
    state = os.path.join(build, "bench", "soak-servers")
    os.makedirs(os.path.dirname(state), exist_ok=True)
    subprocess.run([os.path.join(ROOT, "tests", "servers", "start.sh"), state], check=True)
    try:
        env = dict(os.environ, TESSARO_BIN=program, TESSARO_SOURCE_DIR=ROOT,
                   TESSARO_SERVERS_ENV=os.path.join(state, "servers.env"), TESSARO_SOAK_MINUTES=str(minutes),
                   TESSARO_SOAK_TICK=str(tick), PYTHONDONTWRITEBYTECODE="1")
        proc = subprocess.run(["/usr/bin/python3", "-m", "unittest", "-v", "test_backends_cursor_soak"],
                              cwd=os.path.join(ROOT, "tests", "e2e"), env=env)
    finally:
        subprocess.run([os.path.join(ROOT, "tests", "servers", "stop.sh"), state], check=False)
    if proc.returncode != 0:
        raise SystemExit(f"the soak test failed (exit {proc.returncode})")
