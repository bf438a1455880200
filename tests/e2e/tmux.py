"""A real terminal for the live view's tests: a tmux server of the test's own running the binary
in one pane, whose screen, modes and keys the test reads and sends."""
import os
import shlex
import shutil
import subprocess
import tempfile
import time


class Tmux:
    def __init__(self, test, command, environment, size=(80, 24), term="tmux-256color"):
        self.dir = tempfile.mkdtemp(prefix="tessaro-tmux-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.socket = os.path.join(self.dir, "socket")
        config = os.path.join(self.dir, "tmux.conf")
        with open(config, "w") as f:
            # The pane stays when the program ends, so its last screen and modes can be read.
            f.write(f"set -g remain-on-exit on\nset -g default-terminal {term}\nset -g status off\n"
                    "set -g history-limit 0\n")
        columns, rows = size
        env = []
        for key, value in environment.items():
            env += ["-e", f"{key}={value}"]
        # The command as its own words: tmux runs it without a shell, so the pane's process is the
        # program itself (its pid, its exit, its signals).
        self.tmux("-f", config, "new-session", "-d", "-x", str(columns), "-y", str(rows), *env, "--", *command)
        test.addCleanup(self.close)
        # Every byte the program writes to the terminal, from here on.
        self.log = os.path.join(self.dir, "output")
        self.tmux("pipe-pane", "-t", "0", "-O", "cat >> " + shlex.quote(self.log))

    def tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-S", self.socket, *args], capture_output=True, text=True, check=check,
                              timeout=30)

    def close(self):
        self.tmux("kill-server", check=False)

    def screen(self):
        """The pane's lines as shown (trailing spaces dropped)."""
        return self.tmux("capture-pane", "-p", "-t", "0").stdout.rstrip("\n").split("\n")

    def text(self):
        return "\n".join(self.screen())

    def keys(self, *keys, literal=False):
        self.tmux("send-keys", "-t", "0", *(["-l"] if literal else []), *keys)

    def value(self, name):
        return self.tmux("display-message", "-p", "-t", "0", "#{" + name + "}").stdout.strip()

    def pid(self):
        return int(self.value("pane_pid"))

    def resize(self, columns, rows):
        self.tmux("resize-window", "-t", "0", "-x", str(columns), "-y", str(rows))

    def output(self):
        """The bytes the pane's program wrote since the session began, once the log that tmux's
        pipe fills has stopped growing."""
        seen, deadline = None, time.monotonic() + 10
        while True:
            time.sleep(0.2)
            with open(self.log, "rb") as f:
                data = f.read()
            if data == seen or time.monotonic() > deadline:
                return data
            seen = data

    def wait_for(self, predicate, timeout=15, what="the screen"):
        deadline = time.monotonic() + timeout
        while True:
            text = self.text()
            if predicate(text):
                return text
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}; the screen:\n{text}")
            time.sleep(0.1)
