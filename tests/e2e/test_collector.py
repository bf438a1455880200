"""Reports while the collector writes and moves hours: every document shows one committed state,
with the known answer of that state, in WAL and in rollback-journal mode. (tools/bench --faults
runs the long form: more accounts, hours and reports at once.)"""
from collector import committed_state, run_alongside
from harness import Case

ACCOUNTS = 30
MINUTES = 150  # two hour moves
READERS = 6


class LiveCollector(Case):
    def test_every_report_shows_one_committed_state(self):
        def state(r):
            self.assertEqual(r.doc["result"], "success", r.stdout)
            return committed_state(r.doc, ACCOUNTS)

        for mode in ("wal", "delete"):
            with self.subTest(mode=mode):
                seen, final, exitcode = run_alongside(self, mode, ACCOUNTS, MINUTES, READERS, 0.03, state)
                self.assertEqual((exitcode, final), (0, MINUTES))
                self.assertGreaterEqual(len(seen), READERS)  # every reader's reports, however fast the machine
                # Reports saw the collector at work, not only before and after it.
                self.assertTrue(any(0 < k < MINUTES for k in seen), seen)
