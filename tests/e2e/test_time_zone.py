"""The local time zone of a run: TZ, the system's zone settings, Etc/UTC, and zone files that
cannot serve. The window's error document shows the instant a local date became."""
import os
import shutil
from datetime import datetime
from zoneinfo import ZoneInfo

from harness import Case, NOBODY

ZONES = "/usr/share/zoneinfo"


def midnight(zone, day):
    y, m, d = (int(p) for p in day.split("-"))
    return int(datetime(y, m, d, tzinfo=ZoneInfo(zone)).timestamp())


class TimeZone(Case):
    def symlink(self, target, path):
        host = self.box.host_path(path)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        os.symlink(target, host)

    def copy_zone(self, zone, path):
        host = self.box.host_path(path)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        shutil.copyfile(os.path.join(ZONES, zone), host)

    def window_start(self, day="2024-07-01", tz="UTC", user=None):
        """What the local date `day` became, as the error document of an empty window shows it."""
        r = self.box.run("-j", "--from", day, "--to", day, tz=tz, user=user)
        self.assertEqual(r.code, 0, r.stderr)
        result = r.doc["result"]
        prefix = "--from ("
        if not result.startswith(prefix):
            return result
        return int(result[len(prefix):result.index(")")])

    def test_tz_first_then_the_system_zone_then_utc(self):
        cases = [
            ("TZ names a zone", "Asia/Tokyo", None, "Asia/Tokyo"),
            ("one leading colon", ":Asia/Tokyo", None, "Asia/Tokyo"),
            ("an unknown TZ: /etc/localtime's link", "No/Such_Zone",
             lambda: self.symlink(f"{ZONES}/Europe/Berlin", "/etc/localtime"), "Europe/Berlin"),
            ("a rule in TZ is not a zone name", "EST5EDT,M3.2.0,M11.1.0",
             lambda: self.symlink(f"{ZONES}/Europe/Berlin", "/etc/localtime"), "Europe/Berlin"),
            ("no TZ: /etc/localtime's link", None,
             lambda: self.symlink(f"{ZONES}/America/New_York", "/etc/localtime"), "America/New_York"),
            ("a copied /etc/localtime: /etc/timezone names the zone", None,
             lambda: (self.copy_zone("Asia/Tokyo", "/etc/localtime"),
                      self.box.write("/etc/timezone", "America/New_York\n")), "America/New_York"),
            ("a dangling /etc/localtime: UTC, /etc/timezone unread", None,
             lambda: (self.symlink(f"{ZONES}/No/Such", "/etc/localtime"),
                      self.box.write("/etc/timezone", "Asia/Tokyo\n")), "Etc/UTC"),
        ]
        for label, tz, setup, zone in cases:
            with self.subTest(label):
                self.box = type(self.box)(self)
                if setup:
                    setup()
                self.assertEqual(self.window_start(tz=tz), midnight(zone, "2024-07-01"))

    def test_clock_changes_after_the_zone_files_table(self):
        # The file lists changes up to 2037; its rule decides later years (daylight time in July).
        for day in ("2037-07-01", "2040-07-01", "2100-07-01"):
            with self.subTest(day):
                self.assertEqual(self.window_start(day, tz="America/New_York"), midnight("America/New_York", day))
        self.assertEqual(self.window_start("2040-03-11 02:30", tz="America/New_York"), "Ambiguous local time")

    def test_a_zone_file_that_cannot_be_read_fails_every_local_time(self):
        self.box.write(f"{ZONES}/Broken/Garbage", "garbage\n")
        with open(os.path.join(ZONES, "Asia/Tokyo"), "rb") as f:
            self.box.write(f"{ZONES}/Broken/Cut", f.read()[:60])
        self.copy_zone("Asia/Tokyo", f"{ZONES}/Broken/Locked")
        os.chmod(self.box.host_path(f"{ZONES}/Broken/Locked"), 0o600)
        for tz, user in (("Broken/Garbage", None), ("Broken/Cut", None), ("Broken/Locked", NOBODY)):
            with self.subTest(tz):
                self.assertEqual(self.window_start(tz=tz, user=user), "Ambiguous local time")
        # The same file readable: its zone is used.
        self.assertEqual(self.window_start(tz="Broken/Locked"), midnight("Asia/Tokyo", "2024-07-01"))
