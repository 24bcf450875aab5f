#!/usr/bin/python3
"""The collection's modules without a host: how orva_config reads a field
from orvaControl's ReadConfig output (first element in document order, the
RIRUZO placeholder, 16-bit log level, numbers with trailing letters), how a
failure is told from a user list, that a failing ReadConfig shows its
message but never the file's text (it holds the proxy password), that the
passwords (control, new user, proxy) go on standard input, one line each in
orvaControl's order, and never into the argument list,
that text XML cannot hold is refused before orvaControl runs, the clock
skew's definition, and the fleet summary's rows for hosts not collected."""
import os
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from ansible_collections.orvantide.tools.plugins.module_utils import orva_control  # noqa: E402
from ansible_collections.orvantide.tools.plugins.modules import orva_config  # noqa: E402
from ansible_collections.orvantide.tools.plugins.modules import orva_info  # noqa: E402
from ansible_collections.orvantide.tools.plugins.modules import orva_user  # noqa: E402
from ansible_collections.orvantide.tools.plugins.modules import sitediag_fleet  # noqa: E402


class Failed(Exception):
    pass


class Done(Exception):
    pass


class FakeModule:
    """run_command answers with a fixed (rc, out, err); fail_json raises."""

    def __init__(self, answer):
        self.answer, self.calls, self.failure = answer, [], None
        self.params = dict(control_username="admin", control_password="pw", control_address="127.0.0.1",
                           orva_control="/etc/orvantide/bin/orvaControl")

    def run_command(self, argv, **kw):
        self.calls.append(argv)
        self.data = kw.get("data")
        return self.answer

    def get_bin_path(self, name):
        return None

    def exit_json(self, **kw):
        self.done = kw
        raise Done()

    def fail_json(self, **kw):
        self.failure = kw
        raise Failed(kw["msg"])


DOC = ET.fromstring(
    "<orvaConfig><x><backlog>12abc</backlog></x><backlog>99</backlog><logLevel>70000</logLevel>"
    "<logMax>17</logMax><proxyIP>RIRUZO</proxyIP><proxyUser>RIRUZOxx</proxyUser>"
    "<proxyPass>a&amp;&lt;b</proxyPass><daemonPort></daemonPort><n><ioMax>5</ioMax></n></orvaConfig>")


class ConfigFields(unittest.TestCase):
    def test_values_as_orva_control_reads_them(self):
        cases = [("backlog", 32, None),  # the first in document order, not a clean number
                 ("logLevel", 16, 4464), ("logMax", 32, 17), ("ioMax", 32, 5), ("workMax", 32, None),
                 ("proxyIP", 0, None), ("proxyUser", 0, None), ("proxyPass", 0, "a&<b"),
                 ("daemonPort", 0, None)]
        for element, bits, want in cases:
            with self.subTest(element=element):
                self.assertEqual(orva_config.element_value(DOC, element, bits), want)
        self.assertIsNone(orva_config.element_value(None, "backlog", 32))

    def test_read_config(self):
        m = FakeModule((0, "Daemon running\n+<orvaConfig><logMax>3</logMax></orvaConfig>\n", ""))
        self.assertEqual(orva_config.read_config(m).findtext("logMax"), "3")
        self.assertEqual(m.calls[0][-1], "--ReadConfig")
        m = FakeModule((0, "Daemon not running\n+Invalid config\n", ""))
        self.assertIsNone(orva_config.read_config(m))

    def test_read_config_failures(self):
        cases = [((0, "Daemon user authentication failed\n", ""), "exit status 0): Daemon user authentication failed"),
                 ((85, "", ""), "exit status 85): control login failed"),
                 ((1, "", "--CParamDaemonIP invalid IP Address\nusage:\n..."), "invalid IP Address"),
                 ((0, "Daemon running\n+<orvaConfig><proxyPass>s3cret", ""), "does not parse")]
        for answer, words in cases:
            with self.subTest(answer=answer):
                m = FakeModule(answer)
                with self.assertRaises(Failed):
                    orva_config.read_config(m)
                self.assertIn(words, m.failure["msg"])
                self.assertEqual(m.failure.get("rc", answer[0]), answer[0])
                self.assertNotIn("s3cret", str(m.failure))
                self.assertNotIn("usage:", m.failure["msg"])


class Lists(unittest.TestCase):
    def test_failure_or_names(self):
        cases = [("admin\noperator\n", False), ("admin\n", False), ("\n", False),
                 ("SOAP Couldn't connect to host\n", True), ("Daemon unknown username\n", True)]
        for out, failed in cases:
            with self.subTest(out=out):
                self.assertEqual(orva_control.looks_like_failure(out), failed)


class Secrets(unittest.TestCase):
    def test_control_password_on_stdin_only(self):
        for pw in ("pw", "--ReadConfig", "a=b --x", "p\u00e4ss w\u00f6rd\u20ac", "<&>\"'"):
            with self.subTest(pw=pw):
                m = FakeModule((0, "", ""))
                m.params["control_password"] = pw
                orva_control.run(m, "ListUsers")
                argv = m.calls[0]
                self.assertEqual(argv[argv.index("--ControlPasswordFile") + 1], "-")
                self.assertFalse(any(pw in a for a in argv), argv)
                self.assertEqual(m.data, pw)  # run_command adds the newline orvaControl reads to


class Answers(FakeModule):
    """run_command answers with each of answers in turn and keeps every
    call's data."""

    def __init__(self, *answers):
        FakeModule.__init__(self, None)
        self.answers, self.inputs = list(answers), []
        self.check_mode, self._diff = False, False

    def run_command(self, argv, **kw):
        self.calls.append(argv)
        self.inputs.append(kw.get("data"))
        return self.answers.pop(0)


def main_of(module, fake):
    """Runs module.main() against fake; returns how it ended (Done or Failed)."""
    saved = module.AnsibleModule
    module.AnsibleModule = lambda **kw: fake
    try:
        module.main()
    except (Done, Failed) as e:
        return type(e)
    finally:
        module.AnsibleModule = saved


# Values a password may take that must stay one value each.
AWKWARD = ("--ReadConfig", "a=b --x", "p\u00e4ss w\u00f6rd\u20ac", "<&>\"'", "-", "a\rb")


class PasswordInput(unittest.TestCase):
    def test_one_line_each_in_orva_control_order(self):
        for pw in AWKWARD:
            with self.subTest(pw=pw):
                m = FakeModule((0, "", ""))
                m.params["control_password"] = "c " + pw
                orva_control.run(m, "AddUser", "--AddUserName", "u",
                                 DaemonProxyPassFile=("proxy_password", "p " + pw),
                                 AddUserPassFile=("password", "u " + pw))
                argv = m.calls[0]
                self.assertFalse(any(w + " " + pw in a for a in argv for w in "cup"), argv)
                opts = [a for a in argv if a.endswith("PassFile") or a.endswith("PasswordFile")]
                self.assertEqual(opts, ["--ControlPasswordFile", "--AddUserPassFile", "--DaemonProxyPassFile"])
                for o in opts:
                    self.assertEqual(argv[argv.index(o) + 1], "-")
                self.assertEqual(m.data, "c %s\nu %s\np %s" % (pw, pw, pw))

    def test_a_line_feed_is_refused_before_anything_runs(self):
        for kw in (dict(), dict(AddUserPassFile=("password", "a\nb")),
                   dict(DaemonProxyPassFile=("proxy_password", "x\n"))):
            with self.subTest(kw=kw):
                m = FakeModule((0, "", ""))
                if not kw:
                    m.params["control_password"] = "a\nb"
                with self.assertRaises(Failed):
                    orva_control.run(m, "WriteConfig", **kw)
                self.assertEqual(m.calls, [])
                name = list(kw.values())[0][0] if kw else "control_password"
                self.assertEqual(m.failure["msg"], "%s: a password cannot hold a line feed "
                                 "(orvaControl reads it as one line)" % name)

    def test_orva_user_adds_with_the_password_on_stdin(self):
        m = Answers((0, "admin\n", ""), (0, "Added op\n", ""))
        m.params.update(name="op", password="--AddUserPass=x", state="present")
        self.assertIs(main_of(orva_user, m), Done)
        self.assertEqual(m.calls[1][-1], "--AddUser")
        self.assertIn("--AddUserPassFile", m.calls[1])
        self.assertNotIn("--AddUserPass=x", m.calls[1])
        self.assertEqual(m.inputs[1], "pw\n--AddUserPass=x")
        m = Answers((0, "admin\n", ""))
        m.params.update(name="op", password="a\nb", state="present")
        self.assertIs(main_of(orva_user, m), Failed)
        self.assertEqual(m.calls, [])

    def test_orva_config_writes_the_proxy_password_from_stdin(self):
        before = "Daemon running\n+<orvaConfig><proxyPass>old</proxyPass><proxyUser>x</proxyUser></orvaConfig>\n"
        after = "Daemon running\n+<orvaConfig><proxyPass>n=&lt;--w</proxyPass><proxyUser>u</proxyUser></orvaConfig>\n"
        m = Answers((0, before, ""), (0, "", ""), (0, after, ""))
        m.params.update(dict((n, None) for n in orva_config.FIELDS))
        m.params.update(proxy_password="n=<--w", proxy_user="u")
        self.assertIs(main_of(orva_config, m), Done)
        write = m.calls[1]
        self.assertEqual(write[-1], "--WriteConfig")
        self.assertEqual(write[write.index("--DaemonProxyUser") + 1], "u")
        self.assertEqual(write[write.index("--DaemonProxyPassFile") + 1], "-")
        self.assertFalse(any("n=<--w" in a for a in write), write)
        self.assertEqual(m.inputs[1], "pw\nn=<--w")
        self.assertEqual(m.done["changed_fields"], ["proxy_password", "proxy_user"])
        # A proxy password with a line feed is refused before ReadConfig.
        m = Answers()
        m.params.update(dict((n, None) for n in orva_config.FIELDS))
        m.params["proxy_password"] = "a\nb"
        self.assertIs(main_of(orva_config, m), Failed)
        self.assertEqual(m.calls, [])
        self.assertIn("proxy_password: a password cannot hold a line feed", m.failure["msg"])


class Values(unittest.TestCase):
    def test_xml_text(self):
        # (value, refused): XML 1.0's characters only, as valid UTF-8; the
        # near misses tab, LF, CR, unicode and XML specials stay values.
        cases = [("a\x01b", True), ("\x1b[0m", True), ("a\x0cb", True), ("\x00", True), ("\x7f", False),
                 ("a\udcffb", True),  # a byte that was not UTF-8, as Python carries it
                 ("\ud800", True), ("\ufffe", True), ("\uffff", True),
                 ("a\tb\r\nc", False), ("p\u00e4ssw\u00f6rd\u20ac", False), ("\U0001F600", False),
                 ("<&>\"'", False), ("--x=y", False), ("\ufffd", False)]
        for value, refused in cases:
            with self.subTest(value=value):
                self.assertEqual(orva_control.xml_text_fault(value) is not None, refused)

    def test_refused_before_orva_control_runs_in_its_words(self):
        cases = [("proxy_user", "--DParamProxyUser invalid value"),
                 ("proxy_password", "--DParamProxyPass invalid value"),
                 ("proxy_ip", "--DParamProxyIP invalid value"),
                 ("daemon_port", "--DParamDaemonPort invalid value")]
        saved = orva_config.AnsibleModule
        try:
            for name, words in cases:
                with self.subTest(name=name):
                    m = FakeModule((0, "", ""))
                    m.params.update(dict((n, None) for n in orva_config.FIELDS))
                    m.params[name] = "s3cr\x01et"
                    m.check_mode, m._diff = False, False
                    orva_config.AnsibleModule = lambda **kw: m
                    with self.assertRaises(Failed):
                        orva_config.main()
                    self.assertEqual(m.calls, [])
                    self.assertIn("%s: %s" % (name, words), m.failure["msg"])
                    self.assertIn("U+0001 at character 5", m.failure["msg"])
                    self.assertNotIn("s3cr", m.failure["msg"])
        finally:
            orva_config.AnsibleModule = saved


class ClockSkew(unittest.TestCase):
    def test_daemon_minus_host_from_the_middle(self):
        # The daemon prints whole seconds. One clock for both: whatever the
        # fraction of the second the query falls in, the skew is within its
        # window (a rounding of the printed second said -1 here).
        for frac in (0.0, 0.1, 0.49, 0.5, 0.51, 0.9, 0.999):
            before, after = 1000 + frac, 1000 + frac + 0.02
            daemon = int((before + after) / 2)
            skew, window = orva_info.clock_skew(daemon, before, after)
            with self.subTest(frac=frac):
                self.assertLessEqual(abs(skew), window)
                self.assertLess(window, 0.52)
        # A daemon 3.2 s ahead, a slow query: the sign says "daemon ahead".
        before, after = 2000.3, 2001.3
        skew, window = orva_info.clock_skew(int(2000.8 + 3.2), before, after)
        self.assertLessEqual(abs(skew - 3.2), window)
        self.assertEqual(window, 1.0)

    def test_window_holds_every_skew_the_times_allow(self):
        # The daemon read its clock at some instant of the query, anywhere in
        # the second it printed: every skew that fits lies within the window,
        # after the skew's rounding to the millisecond (which once moved the
        # truth up to half a millisecond outside).
        daemon = 1003
        for frac in (0.0, 0.0996, 0.2997, 0.4996, 0.5004, 0.9995):
            for duration in (0.0, 0.0011, 0.02, 1.3):
                before = 1000 + frac
                after = before + duration
                skew, window = orva_info.clock_skew(daemon, before, after)
                for at in (before, after):
                    for read in (0.0, 0.9999999):  # where in its second the daemon read its clock
                        truth = daemon + read - at
                        with self.subTest(frac=frac, duration=duration, at=at, read=read):
                            self.assertLessEqual(abs(truth - skew), window)
                            self.assertLessEqual(window, 0.5 + duration / 2 + 0.0015)


class Fleet(unittest.TestCase):
    def test_every_targeted_host_is_a_row_or_an_archive(self):
        with tempfile.TemporaryDirectory() as dest:
            for h in ("web1", "web2", "down"):
                open(os.path.join(dest, h + ".tgz"), "w").close()
            hosts = ["web1", "web2", "down", "bare", "gone", "lost", "nofetch"]
            outcomes = {"web1": {"archive": True, "problem": ""},
                        "web2": {"archive": "True", "problem": ""},
                        "down": {"archive": True, "problem": "sitediag ended with status 3 (the archive "
                                 "was written and is fetched):\nsitediag: orvadaemon is not running"},
                        "bare": {"archive": "False", "problem": "sitediag could not run: [Errno 2] No such file"},
                        "gone": None,
                        "lost": {"archive": True, "problem": ""},
                        "nofetch": {"archive": False, "problem": ""}}
            archives, problems = sitediag_fleet.sort_hosts(hosts, outcomes, dest)
            self.assertEqual(archives, [os.path.join(dest, h + ".tgz") for h in ("web1", "web2", "down")])
            self.assertEqual(sorted(problems), ["bare", "down", "gone", "lost", "nofetch"])
            self.assertEqual(problems["down"], "sitediag ended with status 3 (the archive was written and "
                             "is fetched): sitediag: orvadaemon is not running")
            self.assertIn("failed or was unreachable", problems["gone"])
            self.assertIn("archive missing on the controller", problems["lost"])
            lines = sitediag_fleet.head(hosts, archives, problems)
            self.assertEqual(lines[0], "Hosts: 7 targeted, 3 collected, 5 not collected or failed: "
                             "the fleet is not healthy")
            self.assertEqual([line.split()[0] for line in lines[2:]], ["down", "bare", "gone", "lost", "nofetch"])
        self.assertEqual(sitediag_fleet.head(["a"], ["a.tgz"], {}), ["Hosts: 1 targeted, 1 collected"])

    def test_summary_status(self):
        # sitediag-summary's 1 is the report; 2 with no view at all, or any
        # other status, is no summary and fails the task.
        cases = [((1, "Fleet verdict: 1 archive: 1 critical\n", ""), None),
                 ((2, "Fleet verdict: 2 archives: 1 unreadable\n", "sitediag-summary: b.tgz: not gzip\n"), None),
                 ((2, "", "sitediag-summary: a.tgz: not gzip\n"), "ended with status 2: sitediag-summary: a.tgz"),
                 ((137, "Fleet verdict", ""), "ended with status 137")]
        saved = sitediag_fleet.AnsibleModule
        try:
            with tempfile.TemporaryDirectory() as dest:
                open(os.path.join(dest, "a.tgz"), "w").close()
                for answer, failure in cases:
                    with self.subTest(answer=answer):
                        m = FakeModule(answer)
                        m.params = dict(summary="/bin/true", dest=dest, hosts=["a"],
                                        outcomes={"a": {"archive": True, "problem": ""}})
                        sitediag_fleet.AnsibleModule = lambda **kw: m
                        with self.assertRaises(Failed if failure else Done):
                            sitediag_fleet.main()
                        if failure:
                            self.assertIn(failure, m.failure["msg"])
                        else:
                            self.assertFalse(m.done["healthy"])
                            self.assertEqual(m.done["summary_rc"], answer[0])
                            self.assertIn(answer[1].strip(), m.done["stdout_lines"])
        finally:
            sitediag_fleet.AnsibleModule = saved

    def test_missing_summary_program_fails(self):
        saved = sitediag_fleet.AnsibleModule
        try:
            for program in ("sitediag-summary", "/nonexistent/sitediag-summary"):
                with self.subTest(program=program):
                    m = FakeModule((0, "", ""))
                    m.params = dict(summary=program, dest="/nonexistent", hosts=["a"], outcomes={})
                    sitediag_fleet.AnsibleModule = lambda **kw: m
                    with self.assertRaises(Failed):
                        sitediag_fleet.main()
                    self.assertIn("sitediag-summary not found on the controller", m.failure["msg"])
                    self.assertEqual(m.calls, [])
        finally:
            sitediag_fleet.AnsibleModule = saved


if __name__ == "__main__":
    unittest.main(verbosity=2)
