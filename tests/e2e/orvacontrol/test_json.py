"""orvaControl --json against the stand-in daemon: one document per run for
every outcome, its members and types as orvaControl(8) shows them for each
action (the page's examples are read here, so the two cannot drift), the
exit statuses, the dry run of WriteConfig, and the text mode left as it was."""

import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness as h  # noqa: E402

DATA_FILE = "/etc/orvantide/e2e/upload.csv"
PAGE = os.path.join(h.BUILD, "docs", "orvaControl.8")
OPTION_DOCS = os.path.join(h.BUILD, "control", "orva_option_docs")
FAILED = 9  # an action that ran and failed
PROXY_PW = "proxy-Pw-41"


def page_examples():
    """{name: document} of the `.Ss JSON output` examples: `.It Cm NAME`,
    `.It failure` or `.It Li \\-\\-version`, each followed by a literal block."""
    examples, name, block, inside = {}, None, None, False
    with open(PAGE) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith((".Ss ", ".Sh ")):
                inside = line == ".Ss JSON output"
                continue
            if not inside:
                continue
            m = re.match(r"^\.It (?:Cm |Li )?(\S+)$", line)
            if m:
                name = m.group(1).replace("\\-", "-")
            elif line.startswith(".Bd -literal") and name:
                block = []
            elif line == ".Ed" and block is not None:
                examples[name] = json.loads("".join(block))
                block, name = None, None
            elif block is not None:
                block.append(line)
    return examples


def actions():
    """The action options of the option table, help and version aside."""
    out = subprocess.run([OPTION_DOCS, "rows"], capture_output=True, text=True, check=True).stdout
    rows = [line.split("\t") for line in out.splitlines()]
    return {r[0] for r in rows if r[1] == "action"} - {"help", "version"}


def kind(v):
    return {dict: "object", list: "array", str: "string", bool: "boolean", int: "integer",
            float: "fraction", type(None): "null"}[type(v)]


def shape_faults(want, got, at="$"):
    """Where got differs from the example want in members or types."""
    if kind(want) != kind(got):
        return ["%s: %s, documented %s" % (at, kind(got), kind(want))]
    if isinstance(want, dict):
        if set(want) != set(got):
            return ["%s: members %s, documented %s" % (at, sorted(got), sorted(want))]
        return [f for k in want for f in shape_faults(want[k], got[k], "%s.%s" % (at, k))]
    if isinstance(want, list) and want:
        return [f for i, g in enumerate(got) for f in shape_faults(want[0], g, "%s[%d]" % (at, i))]
    return []


class Json(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.install()
        cls.daemon = h.StandIn()
        cls.daemon.start()
        with open(DATA_FILE, "w") as f:
            f.write("a,b\n1,2\n")
        cls.examples = page_examples()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def setUp(self):
        self.daemon.set_script("")

    def doc(self, *args, who=h.LOGIN, env=None):
        """Runs with --json: (status, document, stderr); stdout must be one
        JSON document on one line, without any password."""
        status, out, err = h.run(*who, "--json", *args, env=env)
        self.assertTrue(out.endswith("\n") and out.count("\n") == 1, repr(out))
        for secret in (h.ADMIN_PW, h.OPERATOR_PW, PROXY_PW):
            self.assertNotIn(secret, out + err)
        return status, json.loads(out), err

    def assert_documented(self, name, doc):
        self.assertEqual(shape_faults(self.examples[name], doc), [], name)

    def test_every_action_has_its_example_and_matches_it(self):
        self.assertEqual(set(self.examples) - {"failure", "--version"}, actions())
        h.remove(h.CONF)
        h.run(*h.LOGIN, "--WriteConfig", "--DaemonLogLevel", "3", "--DaemonProxyIP", "10.0.0.8",
              "--DaemonProxyPort", "3128", "--DaemonProxyPass", PROXY_PW)
        cases = [
            ["--GetDaemonVersion"],
            ["--ListUsers"],
            ["--GetDaemonTimeStamp"],
            ["--GetDBInfo", "--DBType", "kra"],
            ["--ReadConfig"],
            ["--WriteConfig", "--DaemonLogLevel", "4"],
            ["--AddUser", "--AddUserName", "bob", "--AddUserPass", "b0b pw"],
            ["--DeleteUser", "--AddUserName", "bob"],
            ["--Login"],
            ["--GetTZ"],
            ["--ClearDB", "--DBType", "kra"],
            ["--UploadData", "--DataFile", DATA_FILE],
            ["--ExportDB", "--DBType", "daemondata"],
            ["--RunDiagnostics"],
        ]
        self.assertEqual({c[0][2:] for c in cases}, actions())
        try:
            for args in cases:
                with self.subTest(args=args):
                    status, doc, err = self.doc(*args)
                    self.assertEqual((status, doc["ok"], doc["action"]), (0, True, args[0][2:]))
                    if args[0] != "--ReadConfig":  # systemctl may speak there
                        self.assertEqual(err, "")
                    self.assert_documented(args[0][2:], doc)
        finally:
            h.reset_users()
        status, doc, _ = self.doc("--version", who=[])
        self.assertEqual(status, 0)
        self.assert_documented("--version", doc)

    def test_results_hold_what_the_text_mode_shows(self):
        self.assertEqual(self.doc("--ListUsers")[1]["result"], ["admin", "operator"])
        self.assertEqual(self.doc("--GetDaemonVersion")[1]["result"], "orvadaemon 4.0.0.29 (stand-in)")
        self.assertEqual(self.doc("--GetDBInfo", "--DBType=daemondata")[1]["result"],
                         {"store": "daemondata", "info": {"text": "daemondata: 0 records"}})
        self.assertEqual(self.doc("--GetTZ", env={"TZ": "XST-3"})[1]["result"], {"zone": "XST"})
        self.assertEqual(self.doc("--Login", who=h.OPERATOR)[1]["result"], {"user": "operator"})
        # The time as the text mode prints it, and the skew within its window.
        for skew in (0, 30, -7.5):
            with self.subTest(skew=skew):
                self.daemon.set_script("skew %s" % skew if skew else "")
                before = time.time()
                t = self.doc("--GetDaemonTimeStamp", env={"TZ": "UTC0"})[1]["result"]
                after = time.time()
                self.assertLess(abs(t["epoch"] - skew - (before + after) / 2), (after - before) / 2 + 0.01)
                self.assertEqual(t["text"], time.strftime("%a %b %d %H:%M:%S %Y", time.gmtime(t["epoch"])))
                self.assertLessEqual(abs(t["skew_seconds"] - skew), t["skew_window_seconds"] + 1e-3)
                self.assertLess(t["skew_window_seconds"], after - before)

    def test_read_config_names_each_setting_and_hides_the_password(self):
        h.remove(h.CONF)
        status, doc, _ = self.doc("--ReadConfig")
        self.assertEqual(status, 0)
        self.assertEqual(set(doc["result"]["settings"].values()), {None, "absent"}, "no file: nothing set")
        h.run(*h.LOGIN, "--WriteConfig", "--DaemonBackLog", "-1", "--DaemonProxyUser", "relay \u00e9",
              "--DaemonProxyPass", PROXY_PW)
        s = self.doc("--ReadConfig")[1]["result"]["settings"]
        self.assertEqual((s["DaemonBackLog"], s["DaemonPort"], s["DaemonProxyUser"], s["DaemonProxyIP"],
                          s["DaemonProxyPass"], s["IOThMax"]),
                         (4294967295, "16700", "relay \u00e9", None, "present", 30))

    def test_failures(self):
        down = ["--ControlDaemonIP", "127.0.0.2"]
        auth = "Daemon user authentication failed"
        # (who, arguments, script, status, action, code, message, stderr)
        cases = [
            (h.LOGIN, ["--GetDBInfo", "--DBType", "nosuch"], "", FAILED, "GetDBInfo", -5120,
             "Daemon invalid db table", ""),
            (h.LOGIN, down + ["--GetDaemonVersion"], "", FAILED, "GetDaemonVersion", -4304,
             "SOAP Couldn't connect to host", ""),
            (h.LOGIN, ["--GetDaemonVersion"], "untrusted-cert", FAILED, "GetDaemonVersion", -4460,
             "SOAP transmission error 60", ""),
            (h.LOGIN, down + ["--AddUser", "--AddUserName", "bob", "--AddUserPass", "x"], "", FAILED,
             "AddUser", -4304, "SOAP Couldn't connect to host", ""),
            (h.OPERATOR, ["--AddUser", "--AddUserName", "eve", "--AddUserPass", "x"], "", FAILED, "AddUser",
             -5109, "Daemon requires admin access", ""),
            (h.OPERATOR, ["--ReadConfig"], "", FAILED, "ReadConfig", -5035, auth, ""),
            (h.OPERATOR, ["--WriteConfig", "--DryRun"], "", FAILED, "WriteConfig", -5035, auth, ""),
            (h.LOGIN, ["--ListUsers"], "returnvalue -1", FAILED, "ListUsers", -1, "Invalid Error Code", ""),
            # A refused login: which of user and password was wrong stays unsaid.
            (["--ControlUsername", "admin", "--ControlPassword", "wrong"], ["--ListUsers"], "", 85,
             "ListUsers", -5035, auth, "orvaControl: %s\n" % auth),
            (["--ControlUsername", "nobody", "--ControlPassword", "x"], ["--GetTZ"], "", 85, "GetTZ", -5035,
             auth, "orvaControl: %s\n" % auth),
            # Refused command lines: the one line, never the usage text.
            (h.LOGIN, ["--WriteConfig", "--DaemonLogLevel", "1234"], "", 1, "WriteConfig", -3005,
             "--DParamLogLevel invalid value", "orvaControl: --DParamLogLevel invalid value\n"),
            (["--Bogus"] + h.LOGIN, ["--GetTZ"], "", 1, "GetTZ", -3005,
             "unknown option --Bogus", "orvaControl: unknown option --Bogus\n"),
            (h.LOGIN, [], "", 1, None, -3005,
             "no action given: name one, such as --ListUsers or --GetDaemonVersion",
             "orvaControl: no action given: name one, such as --ListUsers or --GetDaemonVersion\n"),
            (h.LOGIN, ["--GetTZ", "stray"], "", 1, "GetTZ", -3005,
             "argument 7 ('stray') is not an option: a value follows its option, as the next argument "
             "or after '='", None),
            (["--ControlUsername", "admin"], ["--GetTZ"], "", 1, "GetTZ", -3005,
             "--ControlPassword is missing: every action needs --ControlUsername and --ControlPassword or "
             "--ControlPasswordFile", None),
            (h.LOGIN, ["--AddUser", "--AddUserName", "bob"], "", 1, "AddUser", -3005,
             "--AddUser needs --AddUserPass", "orvaControl: --AddUser needs --AddUserPass\n"),
            (h.LOGIN, ["--AddUser", "--DryRun", "--AddUserName", "bob", "--AddUserPass", "x"], "", 1,
             "AddUser", -3005, "--DryRun goes only with --WriteConfig, not with --AddUser", None),
            (["--ControlUsername", "admin", "--ControlPasswordFile", "/nonexistent"], ["--GetTZ"], "", 1,
             "GetTZ", -3005, None, None),
        ]
        for who, args, script, status, action, code, message, err in cases:
            with self.subTest(args=args, who=who[:2]):
                self.daemon.set_script(script)
                got_status, doc, got_err = self.doc(*args, who=who)
                self.assertEqual((got_status, doc["ok"], doc["action"], doc["code"], doc["result"]),
                                 (status, False, action, code, None))
                self.assert_documented("failure", dict(doc, action=doc["action"] or ""))
                if message is not None:
                    self.assertEqual(doc["message"], message)
                self.assertEqual(got_err, err if err is not None else "orvaControl: %s\n" % doc["message"])

    def test_run_diagnostics_that_cannot_hand_over_fails(self):
        # The text mode's status and output stay as they were (test_cli);
        # the document does not call the failure a success.
        h.remove(h.HANDOVER)
        os.symlink("/etc/orvantide/e2e/victim", h.HANDOVER)
        try:
            status, doc, err = self.doc("--RunDiagnostics")
        finally:
            os.unlink(h.HANDOVER)
        self.assertEqual((status, doc["ok"], doc["code"], doc["message"]), (FAILED, False, -3003, "File write error"))
        self.assertEqual(err, "RunDiagnostics: cannot write /tmp/file4DaemonCron: not a regular file\n")

    def test_help_and_lost_output(self):
        status, doc, err = self.doc("--help", who=[])
        self.assertEqual((status, doc["ok"], doc["action"]), (1, False, "help"))
        self.assertIn("\t\t--ListUsers\n", err)
        p = subprocess.run("%s --json --ControlUsername admin --ControlPassword '%s' --GetTZ > /dev/full"
                           % (h.BIN, h.ADMIN_PW.replace("'", "'\\''")), shell=True, capture_output=True,
                           text=True)
        self.assertEqual(p.returncode, 74)
        self.assertIn("write error on standard output", p.stderr)

    def test_write_config_dry_run_changes_nothing(self):
        def state():
            st = os.stat(h.CONF)
            return h.read(h.CONF), st.st_ino, st.st_mtime_ns, sorted(os.listdir(os.path.dirname(h.CONF)))

        h.remove(h.CONF)
        status, doc, _ = self.doc("--WriteConfig", "--DryRun", "--DaemonLogLevel", "3")
        self.assertEqual((status, doc["result"]), (0, {"changed": True, "written": False}))
        self.assertFalse(os.path.exists(h.CONF), "a dry run creates no file")

        h.run(*h.LOGIN, "--WriteConfig", "--DaemonPort", "16800")
        before = state()
        # (arguments, status, result): accepted, and refused before anything.
        cases = [
            (["--DaemonLogLevel", "3"], 0, {"changed": True, "written": False}),
            (["--DaemonPort", "16800"], 0, {"changed": False, "written": False}),
            (["--DaemonPort", "123456789012"], 1, None),
            (["--DaemonProxyUser", "a\x01b"], 1, None),
            (["--DaemonLogLevel", "1234"], 1, None),
        ]
        for args, status, result in cases:
            with self.subTest(args=args):
                got_status, doc, _ = self.doc("--WriteConfig", "--DryRun", *args)
                self.assertEqual((got_status, doc["result"]), (status, result))
                self.assertEqual(state(), before)
                # Without --DryRun the refused ones leave the file as it is too.
                if status:
                    self.assertEqual(self.doc("--WriteConfig", *args)[0], status)
                    self.assertEqual(state(), before)
        self.assertFalse(os.path.exists("/var/lib/orvantide"), "no journal directory")

        status, doc, _ = self.doc("--WriteConfig", "--DaemonLogLevel", "3")
        self.assertEqual((status, doc["result"]), (0, {"changed": True, "written": True}))
        self.assertIn("<logLevel>3</logLevel>", h.read(h.CONF))
        self.assertIn("<daemonPort>16800</daemonPort>", h.read(h.CONF))
        self.assertEqual(self.doc("--WriteConfig", "--DaemonLogLevel", "3")[1]["result"],
                         {"changed": False, "written": True})

    def test_text_mode_is_as_before(self):
        # The usage text read through a pipe names neither option.
        usage = h.usage_text()
        self.assertNotIn("--json", usage)
        self.assertNotIn("--DryRun", usage)
        cases = [
            (["--ListUsers"], "admin\noperator\n"),
            (["--GetDBInfo", "--DBType", "nosuch"], "Daemon invalid db table\n"),
            (["--ControlDaemonIP", "127.0.0.2", "--DeleteUser", "--AddUserName", "x"],
             "Deleting x FAILED!!!\nSOAP Couldn't connect to host\n"),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                self.assertEqual(h.run(*h.LOGIN, *args), (0, out, ""))


if __name__ == "__main__":
    h.require_sandbox()
    unittest.main()
