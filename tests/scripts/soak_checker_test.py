"""The soak run's invariant checker on a fabricated end state: each planted
fault must be reported, and the one clean delivery must not be. Also the
dotenv reader that decides whether a file was torn."""
import collections
import hashlib
import importlib.machinery
import json
import os
import sys
import tempfile
import types
import unittest

# scripts/soak has no .py suffix, so it is loaded by path as a module.
soak_path = sys.argv.pop(1)
soak = types.ModuleType("soak")
soak.__file__ = soak_path
importlib.machinery.SourceFileLoader("soak", soak_path).exec_module(soak)


def record(delivery, state="admitted", acked=True, **extra):
    r = {"bindingId": "bnd-demo", "deliveryId": delivery, "eventId": "evt-" + delivery, "state": state,
         "reason": "hook_admission_confirmed" if state == "admitted" else "hook_response_lost",
         "leaseToken": "lease", "updatedAt": 1, "acked": acked}
    r.update(extra)
    return json.dumps(r, separators=(",", ":")) + "\n"


class Checker(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)
        self.spool = os.path.join(self.work.name, "spool")
        os.mkdir(self.spool, 0o700)
        self.hooklog = os.path.join(self.work.name, "hook.log")
        self.deliveries = []
        self.handoffs = []
        self.identity_dir = None
        self.allowed = None

    def delivery(self, did, service_state, text=None, mode=0o600, handoffs=1, leases=1):
        self.deliveries.append({"deliveryId": did, "bindingId": "bnd-demo", "state": service_state, "leases": leases})
        self.handoffs += ["qel-mail:" + did] * handoffs
        if text is None:
            return
        d = os.path.join(self.spool, hashlib.sha256(did.encode()).hexdigest())
        os.mkdir(d, 0o700)
        path = os.path.join(d, "record.json")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT, mode)
        os.write(fd, text.encode())
        os.close(fd)
        os.chmod(path, mode)

    def check(self):
        with open(self.hooklog, "w") as f:
            for key in self.handoffs:
                f.write(json.dumps({"key": key, "fault": ""}) + "\n")
        s = soak.Soak.__new__(soak.Soak)
        s.spool, s.hooklog = self.spool, self.hooklog
        s.spools = {"bnd-demo": self.spool}
        s.identity_dir = self.identity_dir
        s.qel, s.home = "/nonexistent/qel", "/nonexistent"
        s.failures, s.allowed, s.figures = [], collections.Counter(), collections.Counter()
        s.figures["agent cycles that ended with their line"] = 1
        s.fd_max = s.agent_fd_max = 7
        s.hook = type("Hook", (), {"faults": collections.Counter()})()
        state = {"deliveries": self.deliveries, "faults": {}}
        s.admin = lambda method, path, body=None: state
        s.check()
        self.allowed = s.allowed
        return s.failures

    def identity(self, files):
        """The host agent's identity directory with these files (name ->
        (content, mode))."""
        self.identity_dir = os.path.join(self.work.name, "qel")
        os.mkdir(self.identity_dir, 0o700)
        for name, (content, mode) in files.items():
            path = os.path.join(self.identity_dir, name)
            fd = os.open(path, os.O_WRONLY | os.O_CREAT, mode)
            os.write(fd, content.encode())
            os.close(fd)
            os.chmod(path, mode)

    def test_each_planted_fault_is_reported_and_nothing_else(self):
        self.delivery("dlv-ok", "acked", record("dlv-ok"))
        self.delivery("dlv-twice", "acked", record("dlv-twice"), handoffs=2)
        self.delivery("dlv-lost", "queued", None, handoffs=0)
        self.delivery("dlv-open", "acked", record("dlv-open"), mode=0o644)
        self.delivery("dlv-torn", "acked", record("dlv-torn")[:40])
        self.delivery("dlv-disagree", "uncertain", record("dlv-disagree"))
        self.delivery("dlv-unacked", "uncertain", record("dlv-unacked", state="uncertain", acked=False), handoffs=0)
        failures = "\n".join(self.check())
        for planted in ("qel-mail:dlv-twice handed to the hook 2 times",
                        "dlv-lost leased but its outcome never reached the service",
                        "record in %s is not owner-only" % hashlib.sha256(b"dlv-open").hexdigest(),
                        "record in %s does not parse" % hashlib.sha256(b"dlv-torn").hexdigest(),
                        "dlv-disagree recorded admitted but the service holds uncertain",
                        "dlv-unacked reported but its record is not marked acknowledged"):
            self.assertIn(planted, failures)
        self.assertNotIn("dlv-ok", failures)
        self.assertNotIn(hashlib.sha256(b"dlv-ok").hexdigest(), failures)

    def test_a_refused_outcome_resolved_by_the_operator_counts_under_its_rule(self):
        self.delivery("dlv-conflict", "resolved",
                      record("dlv-conflict", state="uncertain", acked=False, manualResolution=True,
                             reason="lease_report_conflict"))
        self.assertEqual(self.check(), [])

    def test_a_leftover_temporary_file_is_checked_and_counted(self):
        self.delivery("dlv-ok", "acked", record("dlv-ok"))
        d = os.path.join(self.spool, hashlib.sha256(b"dlv-ok").hexdigest())
        fd = os.open(os.path.join(d, ".qel-123"), os.O_WRONLY | os.O_CREAT, 0o644)
        os.close(fd)
        os.chmod(os.path.join(d, ".qel-123"), 0o644)
        self.assertIn(".qel-123 is not owner-only", "\n".join(self.check()))


    def test_the_agents_identity_files_are_checked(self):
        whole = {"agent.json": ('{"hostId":"h"}', 0o600), "machine.json": ('{"url":"u"}', 0o600),
                 "openclaw-hooks.json": ('{"port":1}\n', 0o600), "openclaw-hook-token": ("t" * 43, 0o600)}
        cases = [
            ({}, []),
            ({"agent.json": ('{"hostId":', 0o600)}, ["agent.json does not parse"]),
            ({"machine.json": ('{"url":"u"}', 0o644)}, ["machine.json is not owner-only"]),
            ({"openclaw-hook-token": ("t" * 42 + "\n", 0o600)}, ["openclaw-hook-token is not one token"]),
            ({".qel-77": ("", 0o640)}, ["temporary file", ".qel-77 is not owner-only"]),
        ]
        for change, planted in cases:
            with self.subTest(change=sorted(change)):
                self.setUp()
                self.delivery("dlv-ok", "acked", record("dlv-ok"))
                self.identity(dict(whole, **change))
                failures = "\n".join(self.check())
                for text in planted:
                    self.assertIn(text, failures)
                if not planted:
                    self.assertEqual(failures, "")
        self.setUp()
        self.identity(dict(whole, **{".qel-78": ("", 0o600)}))
        self.assertEqual(self.check(), [])
        self.assertEqual(self.allowed["temporary file of an identity or bridge write cut by SIGKILL"], 1)


class Children(unittest.TestCase):
    def test_only_the_allowed_program_runs_under_qel_and_passing_forms_are_not_faults(self):
        qel = ["/b/qel", "agent", "run"]
        tool = "/w/bin/openclaw"
        cases = [
            ("S", ["/bin/sh", tool, "agents", "list", "--json"], False),  # the script under its interpreter
            ("R", [tool, "config", "get", "hooks"], False),
            ("R", qel, False),   # spawned, not yet replaced by the program
            ("R", [], False),    # inside the exec
            ("Z", [], False),    # ended, not yet waited for
            ("", [], False),     # gone
            ("S", ["/usr/bin/git", "status"], True),
            ("S", ["/bin/sh", "-c", "openclaw agents list"], True),
            ("S", ["/b/qel", "mail", "listen"], True),
        ]
        for state, cmd, odd in cases:
            self.assertEqual(soak.odd_child(state, cmd, tool, qel) is not None, odd, (state, cmd))


class Dotenv(unittest.TestCase):
    def test_whole_files_parse_and_torn_ones_do_not(self):
        cases = [
            ("A='1'\nB=\"it's\"\nC=`x\"'`\n", {"A": "1", "B": "it's", "C": "x\"'"}),
            ("M='line one\nline two'\n", {"M": "line one\nline two"}),
            ("", {}),
            ("A='1'\nB='2", None),       # cut inside a value
            ("A='1'\nB='2'", None),      # cut before the last line feed
            ("A='1'\nB", None),          # cut inside a name
            ("A='1'\nA='2'\n", None),    # one name twice
            ("A=1\n", None),             # not written by qel
        ]
        for text, want in cases:
            self.assertEqual(soak.parse_dotenv(text), want, repr(text))


if __name__ == "__main__":
    unittest.main()
