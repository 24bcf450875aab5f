"""orvaControl's command line, login, exit statuses, log and local actions,
with the installed binary at its real path (no daemon needed)."""

import os
import re
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness as h  # noqa: E402

PROG = h.BIN
DUMP_HEAD = "============PARAM DUMP==============\n"
DUMP_TAIL = "============END==============\n"


def dump(*args):
    return DUMP_HEAD + "".join(a + "\n" for a in (PROG,) + args) + DUMP_TAIL


class CommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.install()
        cls.usage = h.usage_text()

    def setUp(self):
        h.remove(h.LOG)

    def test_usage_text_headings(self):
        u = self.usage
        self.assertTrue(u.startswith("usage:\n\nDaemon Parameters\n\t\t--DaemonBackLog number\n"))
        for part in ("\n\n\nControl Paramers\n", "\n\n\nAction Paramers\n", "\n\n\nActions\n",
                     "\t --DaemonLogLevel level\n", "\t\t--WorkThM number\n"):
            self.assertIn(part, u)
        self.assertTrue(u.endswith("\t\t--RunDiagnostics\n\t\t--help\n"))

    def test_endings_with_usage(self):
        # (arguments, expected standard error before the usage text)
        cases = [
            ([], dump()),
            (["--help"], ""),
            (h.LOGIN + ["--help", "--GetTZ"], ""),
            (h.LOGIN, dump("--ControlUsername", "admin", "--ControlPassword", "********")),
            (h.LOGIN + ["--GetTZ", "stray"],
             dump("--ControlUsername", "admin", "--ControlPassword", "********", "--GetTZ",
                  "stray")),
            (["stray"] + h.LOGIN + ["--GetTZ"],
             dump("stray", "--ControlUsername", "admin", "--ControlPassword", "********",
                  "--GetTZ")),
            (h.LOGIN + ["--GetTZ", "--", "x"],
             dump("--ControlUsername", "admin", "--ControlPassword", "********", "--GetTZ", "--",
                  "x")),
            (["--ControlUsername", "admin", "--GetTZ"],
             dump("--ControlUsername", "admin", "--GetTZ")),
            # The parse takes "--ControlPassword" for a value and leaves the
            # password as a stray word: it is masked all the same.
            (["--ControlUsername", "--ControlPassword", "SECRET", "--Login"],
             dump("--ControlUsername", "--ControlPassword", "********", "--Login")),
            (["--DataFile", "--ControlPassword", "SECRET"],
             dump("--DataFile", "--ControlPassword", "********")),
            (["--DataFile", "--AddUserPass=SECRET", "stray"],
             dump("--DataFile", "--AddUserPass=********", "stray")),
            (["--Bogus"] + h.LOGIN, "orvaControl: invalid option: --Bogus\nbad options\n"),
            (h.LOGIN + ["--GetTZ=yes"], "orvaControl: erroneous argument: --GetTZ\nbad options\n"),
            (["--ControlLogLevel", "1000", "--GetTZ"], "--CParamLogLevel invalid value\n"),
            (["--DBStart", "12345678"] + h.LOGIN, "--DBStart invalid date\n"),
            (["--DBEnd=12345678901"] + h.LOGIN, "--DBEnd invalid date\n"),
            (["--DaemonProxyIP", "9" * 1025], "--DParamProxyIP invalid value\n"),
            (["--ControlLogQLen", "1" * 1001], "--CParamLogQLen invalid value\n"),
            # after a successful login
            (h.LOGIN + ["--AddUser", "--AddUserName", "bob"], ""),
            (h.LOGIN + ["--DeleteUser"], ""),
        ]
        for args, before in cases:
            with self.subTest(args=args[:6]):
                status, out, err = h.run(*args)
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                self.assertEqual(err, before + self.usage)

    def test_accepted_lines_run_the_last_action(self):
        cases = [
            h.LOGIN + ["--GetTZ"],
            ["--ControlUsername=admin", "--ControlPassword=" + h.ADMIN_PW, "--GetTZ"],
            ["--ControlPassword", "wrong", "--ControlUsername", "operator"] + h.LOGIN + ["--GetTZ"],
            h.LOGIN + ["--ListUsers", "--GetTZ"],
            h.LOGIN + ["--GetTZ", "--"],
            h.LOGIN + ["--ControlLogLevel", "100", "--DBStart", "123456789", "--DBEnd=1234567890",
                       "--DaemonProxyIP", "9" * 1024, "--ControlLogQLen", "1" * 1000,
                       "--DaemonBackLog", "abc", "--GetTZ"],
        ]
        for args in cases:
            with self.subTest(args=args[:6]):
                status, out, err = h.run(*args, env={"TZ": "XST-3"})
                self.assertEqual((status, out, err), (0, "XST\n", ""))

    def test_daylight_saving_zone_name(self):
        status, out, _ = h.run(*h.LOGIN, "--GetTZ", env={"TZ": "AAA3BBB,J1/0,J365/25"})
        self.assertEqual((status, out), (0, "BBB\n"))

    def test_failed_login_ends_with_85_and_no_output(self):
        cases = [
            ["--ControlUsername", "admin", "--ControlPassword", "wrong", "--GetTZ"],
            ["--ControlUsername", "nobody", "--ControlPassword", "x", "--GetTZ"],
            ["--ControlUsername", "admin", "--ControlPassword", "wrong", "--AddUser"],
            ["--ControlUsername", "admin", "--ControlPassword", "wrong", "--Login"],
            ["--ControlUsername", "admin", "--ControlPassword", "wrong"],
        ]
        for args in cases:
            with self.subTest(args=args):
                self.assertEqual(h.run(*args), (85, "", ""))
        # The error record reached the file although the run ended early.
        self.assertRegex(h.read(h.LOG), r'loglevel=33 [^>]*>main\.cc:\d+\(-50\d\d\)</logmessage>')

    def test_missing_password_file_fails_the_login(self):
        os.rename(h.PASSWD, h.PASSWD + ".away")
        try:
            self.assertEqual(h.run(*h.LOGIN, "--GetTZ"), (85, "", ""))
        finally:
            os.rename(h.PASSWD + ".away", h.PASSWD)

    def test_login_action_prints_the_user(self):
        self.assertEqual(h.run(*h.OPERATOR, "--Login"), (0, "operator\n", ""))

    def test_config_actions_need_admin(self):
        for action in ("--ReadConfig", "--WriteConfig"):
            with self.subTest(action=action):
                self.assertEqual(h.run(*h.OPERATOR, action),
                                 (0, "Daemon user authentication failed\n", ""))
        self.assertFalse(os.path.exists(h.CONF))

    def test_missing_parameter_record_reaches_the_log(self):
        status, _, _ = h.run("--ControlUsername", "admin", "--GetTZ")
        self.assertEqual(status, 1)
        log = h.read(h.LOG)
        self.assertRegex(log, r"loglevel=33 [^>]*>main\.cc:\d+ Required parameters not specified<")
        self.assertTrue(log.rstrip("\n").split("\n")[-1].startswith("<logend>"))

    def test_log_level_zero_writes_nothing_but_sets_the_mode(self):
        with open(h.LOG, "w") as f:
            f.write("old\n")
        os.chmod(h.LOG, 0o600)
        self.assertEqual(h.run(*h.LOGIN, "--ControlLogLevel", "0", "--GetTZ",
                               env={"TZ": "UTC0"}), (0, "UTC\n", ""))
        self.assertEqual(h.read(h.LOG), "old\n")
        self.assertEqual(stat.S_IMODE(os.stat(h.LOG).st_mode), 0o664)

    def test_a_link_at_the_log_is_never_followed(self):
        """A link planted at the log's name passes neither records nor the
        mode on to a root-only file elsewhere."""
        victim = os.path.join(h.WORK, "shadow")
        sink = h.Syslog()
        user_warning, user_err = 8 | 4, 8 | 3  # LOG_USER with the level
        try:
            for level in ("0", "2"):
                with self.subTest(level=level):
                    with open(victim, "w") as f:
                        f.write("root only\n")
                    os.chmod(victim, 0o600)
                    h.remove(h.LOG)
                    os.symlink(victim, h.LOG)
                    sink.take(settle=0)
                    self.assertEqual(h.run(*h.LOGIN, "--ControlLogLevel", level, "--GetTZ",
                                           env={"TZ": "UTC0"}), (0, "UTC\n", ""))
                    self.assertEqual(h.read(victim), "root only\n")
                    self.assertEqual(stat.S_IMODE(os.stat(victim).st_mode), 0o600)
                    self.assertEqual(os.readlink(h.LOG), victim)
                    got = sink.take()
                    self.assertTrue(got, "no syslog message")
                    self.assertEqual(got[-1][0], user_warning)
                    self.assertRegex(got[-1][1], r"^orvaControl failed: main\.cc:\d+\(-3501\)$")
                    if level == "2":
                        self.assertIn((user_err, "Orvantide: log thread Too many levels of symbolic links"),
                                      got)
                        self.assertTrue(any(p == user_warning and re.fullmatch(
                            r"orvaControl logging failed: main\.cc:\d+\(-3078\)", t) for p, t in got), got)
        finally:
            h.remove(h.LOG)
            h.remove(victim)

    def test_log_holds_the_masked_command_line(self):
        status, _, _ = h.run(*h.LOGIN, "--ControlLogLevel", "4", "--GetTZ")
        self.assertEqual(status, 0)
        log = h.read(h.LOG)
        self.assertIn('<logmessage type="orvaControl" gress="none" loglevel=4 ', log)
        self.assertIn(">\norvaControl started with: %s --ControlUsername admin --ControlPassword "
                      "******** --ControlLogLevel 4 --GetTZ \n</logmessage>" % PROG, log)
        self.assertEqual(stat.S_IMODE(os.stat(h.LOG).st_mode), 0o664)

    def test_no_password_anywhere(self):
        log_sink = h.Syslog()
        secrets = ["cpw-Secret1", "aup-Secret2", "dpp-Secret3", "cpw-Secret4", "aup-Secret5",
                   "dpp-Secret6"]
        lines = [
            ["--ControlUsername", "admin", "--ControlPassword", secrets[0], "--AddUserPass",
             secrets[1], "--DaemonProxyPass", secrets[2], "--GetTZ", "stray"],
            ["--ControlUsername", "admin", "--ControlPassword=" + secrets[3],
             "--AddUserPass=" + secrets[4], "--DaemonProxyPass=" + secrets[5]],
            ["--ControlUsername=admin", "--ControlPassword=" + secrets[0], "--GetTZ"],
            ["--ControlUsername", "admin", "--ControlPasword=" + secrets[0], "--GetTZ"],
        ]
        output = ""
        for args in lines:
            _, out, err = h.run("--ControlLogLevel", "4", *args)
            output += out + err
        everything = output + h.read(h.LOG) + "".join(t for _, t in log_sink.take())
        self.assertIn("********", everything)
        for s in secrets:
            self.assertNotIn(s, everything)

    def test_configuration_file_locked_by_another_process(self):
        import fcntl
        with open(h.CONF, "w") as f:
            f.write('<?xml version="1.0"?>\n<orvaConfig><backlog>7</backlog></orvaConfig>\n')
        holder = open(h.CONF, "r+")
        fcntl.flock(holder, fcntl.LOCK_EX)
        try:
            p = subprocess.Popen([PROG, *h.LOGIN, "--GetTZ"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env={"TZ": "UTC0"})
            time.sleep(1.0)
            self.assertIsNone(p.poll(), "orvaControl did not wait for the lock")
        finally:
            fcntl.flock(holder, fcntl.LOCK_UN)
            holder.close()
        out, err = p.communicate(timeout=30)
        self.assertEqual((p.returncode, out, err), (0, "UTC\n", ""))
        os.unlink(h.CONF)


class Streams(unittest.TestCase):
    """Closed standard descriptors and standard output that cannot be written."""

    @classmethod
    def setUpClass(cls):
        h.install()
        # A systemctl that answers, in a directory of its own.
        os.makedirs(os.path.join(h.WORK, "bin"), exist_ok=True)
        with open(os.path.join(h.WORK, "bin", "systemctl"), "w") as f:
            f.write("#!/bin/sh\necho active\n")
        os.chmod(os.path.join(h.WORK, "bin", "systemctl"), 0o755)
        cls.env = dict(os.environ, PATH=os.path.join(h.WORK, "bin") + ":/usr/bin:/bin")

    def setUp(self):
        h.remove(h.LOG)
        with open(h.CONF, "w") as f:
            f.write("<orvaConfig><proxyPass>Proxy$ecret</proxyPass></orvaConfig>\n")
        os.chmod(h.CONF, 0o600)

    def tearDown(self):
        h.remove(h.CONF)

    def shell(self, redirections, *args):
        """Runs orvaControl from sh with the given redirections."""
        p = subprocess.run(["/bin/sh", "-c", 'exec "$0" "$@" ' + redirections, h.BIN, *h.LOGIN, *args],
                           capture_output=True, text=True, timeout=60, env=self.env)
        return p.returncode, p.stdout, p.stderr

    def test_output_that_cannot_be_written_is_a_failure(self):
        lost = "orvaControl: write error on standard output: %s\n"
        cases = [
            (">/dev/full", "--GetTZ", lost % "No space left on device"),
            (">/dev/full", "--ReadConfig", lost % "No space left on device"),
            (">&-", "--GetTZ", lost % "Bad file descriptor"),
            # With stdout closed, the log must not become descriptor 1 and
            # take the configuration, proxy password and all.
            (">&-", "--ReadConfig", lost % "Bad file descriptor"),
            (">&- <&-", "--ReadConfig", lost % "Bad file descriptor"),
            (">/dev/full", "--version", lost % "No space left on device"),
        ]
        for redirections, action, err in cases:
            with self.subTest(redirections=redirections, action=action):
                h.remove(h.LOG)
                self.assertEqual(self.shell(redirections, "--ControlLogLevel", "63", action), (74, "", err))
                self.assertNotIn("Proxy$ecret", h.read(h.LOG))
                self.assertEqual(h.read(h.CONF), "<orvaConfig><proxyPass>Proxy$ecret</proxyPass></orvaConfig>\n")
        # Nothing to write is nothing lost; neither is a closed standard error.
        self.assertEqual(self.shell(">&-", "--WriteConfig")[0], 0)
        self.assertEqual(self.shell("2>&-", "--GetTZ")[0], 0)

    def test_reader_gone_early_is_no_error(self):
        # As `| head -1` with SIGPIPE ignored: the write fails with EPIPE.
        r, w = os.pipe()
        os.close(r)
        p = subprocess.run([h.BIN, *h.LOGIN, "--ReadConfig"], stdout=w, stderr=subprocess.PIPE, text=True,
                           timeout=60, env=self.env,
                           preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
        os.close(w)
        self.assertEqual((p.returncode, p.stderr), (0, ""))


class Install(unittest.TestCase):
    def test_cmake_install_places_the_program_and_its_log_directory(self):
        import filecmp
        import shutil
        import stat
        shutil.rmtree("/etc/orvantide/bin", ignore_errors=True)
        shutil.rmtree("/etc/orvantide/logs", ignore_errors=True)
        # The program in sbin (here the default prefix, /usr/local), the fixed
        # path a link to it; installing again keeps the link.
        for _ in range(2):
            p = subprocess.run(["cmake", "--install", h.BUILD], capture_output=True, text=True)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(os.readlink(PROG), "/usr/local/sbin/orvaControl")
        self.assertTrue(os.access(PROG, os.X_OK))
        self.assertTrue(filecmp.cmp(PROG, os.path.join(h.BUILD, "control", "orvaControl"),
                                    shallow=False))
        self.assertEqual(stat.S_IMODE(os.stat("/etc/orvantide/logs").st_mode), 0o755)
        for f in ("/usr/local/share/man/man8/orvaControl.8", "/usr/local/share/man/man8/sitediag.8",
                  "/usr/local/share/bash-completion/completions/orvaControl"):
            self.assertTrue(os.path.isfile(f), f)

    def test_cmake_install_refuses_to_replace_a_hand_made_program(self):
        import shutil
        shutil.rmtree("/etc/orvantide/bin", ignore_errors=True)
        os.makedirs("/etc/orvantide/bin")
        with open(PROG, "w") as f:
            f.write("#!/bin/sh\necho hand-made\n")
        p = subprocess.run(["cmake", "--install", h.BUILD], capture_output=True, text=True)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("older manual install", p.stderr)
        self.assertFalse(os.path.islink(PROG))
        with open(PROG) as f:
            self.assertEqual(f.read(), "#!/bin/sh\necho hand-made\n")
        os.unlink(PROG)


class RunDiagnostics(unittest.TestCase):
    """Each run waits its 10 seconds."""

    @classmethod
    def setUpClass(cls):
        h.install()

    def setUp(self):
        h.remove(h.HANDOVER)

    def test_writes_the_password_and_hides_it_from_the_process_list(self):
        # A user whose password holds shell syntax: it must reach the file as is.
        pw = "diag pw; $(touch /tmp/pwned) `x` 'q\""
        subprocess.run([h.STANDIN, "adduser", "--passwd", h.PASSWD, "diag"], input=pw + "\n",
                       text=True, check=True)
        start = time.time()
        p = subprocess.Popen([PROG, "--ControlUsername", "diag", "--ControlPassword", pw,
                              "--AddUserPass=other-Secret", "--RunDiagnostics"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # The file appears after the arguments were parsed, so a command line
        # read after seeing it must be the wiped one.
        while time.time() - start < 5 and not os.path.exists(h.HANDOVER):
            time.sleep(0.1)
        with open("/proc/%d/cmdline" % p.pid, "rb") as f:
            cmdline = f.read()
        out, err = p.communicate(timeout=60)
        elapsed = time.time() - start
        self.assertEqual((p.returncode, out, err), (0, "", ""))
        self.assertGreaterEqual(elapsed, 10)
        self.assertIn(b"--ControlPassword", cmdline)
        self.assertIn(b"--AddUserPass=", cmdline)
        self.assertNotIn(pw.encode()[:7], cmdline)
        self.assertNotIn(b"other-Secret", cmdline)
        with open(h.HANDOVER) as f:
            self.assertEqual(f.read(), pw + "\n")
        st = os.lstat(h.HANDOVER)
        self.assertTrue(stat.S_ISREG(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        self.assertFalse(os.path.exists("/tmp/pwned"))
        self.assertEqual([n for n in os.listdir("/tmp") if n.startswith("file4DaemonCron.")], [])

    def test_refuses_a_planted_link_and_still_waits(self):
        victim = "/etc/orvantide/e2e/victim"
        with open(victim, "w") as f:
            f.write("keep\n")
        os.symlink(victim, h.HANDOVER)
        start = time.time()
        status, out, err = h.run(*h.LOGIN, "--RunDiagnostics")
        self.assertGreaterEqual(time.time() - start, 10)
        self.assertEqual((status, out), (0, ""))
        self.assertEqual(err, "RunDiagnostics: cannot write /tmp/file4DaemonCron: "
                              "not a regular file\n")
        self.assertEqual(h.read(victim), "keep\n")
        self.assertTrue(os.path.islink(h.HANDOVER))


if __name__ == "__main__":
    h.require_sandbox()
    unittest.main()
