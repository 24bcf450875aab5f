"""--ControlPasswordFile, --AddUserPassFile, --DaemonProxyPassFile: the
passwords from a file or from standard input, under the rules of a private
file, one line each from one pipe; refusals end with status 1 and one line
that names the file and the rule, and the password shows nowhere."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import harness as h  # noqa: E402
import terminal  # noqa: E402

DIR = "/etc/orvantide/e2e/pw"
USER = ["--ControlUsername", "admin"]


def make(name, text, mode=0o600, owner=0):
    path = os.path.join(DIR, name)
    h.remove(path)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    os.chown(path, owner, owner)
    return path


class PasswordFile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.install()
        os.makedirs(DIR, exist_ok=True)
        cls.good = make("good", h.ADMIN_PW + "\nnot the password\n")

    def setUp(self):
        h.remove(h.LOG)

    def test_file_and_standard_input_log_in(self):
        self.assertEqual(h.run(*USER, "--ControlPasswordFile", self.good, "--ControlLogLevel", "4", "--Login"),
                         (0, "admin\n", ""))
        self.assertEqual(h.run(*USER, "--ControlPasswordFile=" + self.good, "--Login"), (0, "admin\n", ""))
        p = subprocess.run([h.BIN, *USER, "--ControlPasswordFile", "-", "--Login"], input=h.ADMIN_PW + "\n",
                           capture_output=True, text=True, timeout=60)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "admin\n", ""))
        # Without its newline too; a wrong one is a refused login as ever.
        p = subprocess.run([h.BIN, *USER, "--ControlPasswordFile", "-", "--Login"], input=h.ADMIN_PW,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0)
        p = subprocess.run([h.BIN, *USER, "--ControlPasswordFile", "-", "--Login"], input="wrong\n",
                           capture_output=True, text=True, timeout=60)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (85, "", ""))
        log = h.read(h.LOG)
        self.assertIn("--ControlPasswordFile %s " % self.good, log)
        self.assertNotIn(h.ADMIN_PW, log)

    def test_refused_files(self):
        link = os.path.join(DIR, "link")
        h.remove(link)
        os.symlink(self.good, link)
        fifo = os.path.join(DIR, "fifo")
        h.remove(fifo)
        os.mkfifo(fifo, 0o600)
        cases = [
            (make("open", h.ADMIN_PW + "\n", 0o644),
             "is accessible by others (mode 0644); it must be readable by its owner only (chmod 600)"),
            (make("group", h.ADMIN_PW + "\n", 0o640),
             "is accessible by others (mode 0640); it must be readable by its owner only (chmod 600)"),
            (make("other-owner", h.ADMIN_PW + "\n", 0o600, owner=1234), "belongs to another user"),
            (make("empty", "\n"), "must hold one line of 1 to 256 characters"),
            (make("long", "p" * 257 + "\n"), "must hold one line of 1 to 256 characters"),
            (fifo, "is not a regular file"),  # and no wait for a writer
            ("/dev/null", "is not a regular file"),
        ]
        for path, rule in cases:
            with self.subTest(path=path):
                status, out, err = h.run(*USER, "--ControlPasswordFile", path, "--Login", timeout=20)
                self.assertEqual((status, out), (1, ""))
                self.assertEqual(err, "orvaControl: password file %s %s\n" % (path, rule))
        status, out, err = h.run(*USER, "--ControlPasswordFile", link, "--Login")
        self.assertEqual((status, out, err), (1, "", "orvaControl: cannot open password file %s: "
                                                     "Too many levels of symbolic links\n" % link))
        # Nothing of a refused file's content is shown or logged.
        self.assertNotIn(h.ADMIN_PW, h.read(h.LOG))

    def test_both_ways_at_once_is_refused(self):
        usage = h.usage_text()
        for args in (["--ControlPassword", h.ADMIN_PW, "--ControlPasswordFile", self.good],
                     ["--ControlPasswordFile", self.good, "--ControlPassword=" + h.ADMIN_PW]):
            with self.subTest(args=args[0]):
                self.assertEqual(h.run(*USER, *args, "--Login"),
                                 (1, "", "--ControlPassword and --ControlPasswordFile exclude each other\n" + usage))

    def test_usage_lists_it_only_on_a_terminal(self):
        usage = h.usage_text()
        self.assertNotIn("ControlPasswordFile", usage)
        status, _, err = terminal.run_with_stderr_on_terminal([h.BIN, "--help"], timeout=60)
        self.assertEqual(status, 1)
        self.assertIn(b"\t\t--ControlPassword password\n\t\t--ControlPasswordFile file|-\n", terminal.lines(err))


def run_with_input(args, text, timeout=60):
    p = subprocess.run([h.BIN, *USER, *args], input=text.encode(), capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def proxy_pass_in_conf():
    text = h.read(h.CONF)
    return text.split("<proxyPass>", 1)[1].split("</proxyPass>", 1)[0] if "<proxyPass>" in text else None


class OtherPasswords(unittest.TestCase):
    """The new user's and the proxy password the same ways, and several
    passwords through one pipe in a fixed order."""

    @classmethod
    def setUpClass(cls):
        h.install()
        os.makedirs(DIR, exist_ok=True)
        cls.good = make("good", h.ADMIN_PW + "\n")
        cls.proxy = make("proxy", "pr&x<y \u00e4\u20ac --z=1\n")

    def setUp(self):
        h.remove(h.LOG)
        h.remove(h.CONF)

    def test_proxy_password_by_file_and_by_standard_input(self):
        # (arguments, standard input, proxyPass as written); the order of the
        # options does not change the order of the lines.
        cases = [
            (["--ControlPasswordFile", self.good, "--DaemonProxyPassFile", self.proxy], "",
             "pr&amp;x&lt;y \u00e4\u20ac --z=1"),
            (["--ControlPasswordFile", self.good, "--DaemonProxyPassFile", "-"], "only line\n", "only line"),
            (["--DaemonProxyPassFile", "-", "--ControlPasswordFile", "-"], h.ADMIN_PW + "\nsecond\n", "second"),
            (["--DaemonProxyPassFile=-", "--AddUserPassFile", "-", "--ControlPasswordFile=-"],
             h.ADMIN_PW + "\nnew user pw\nthird\nnot read\n", "third"),
        ]
        for args, text, want in cases:
            with self.subTest(args=args, text=text):
                h.remove(h.CONF)
                self.assertEqual(run_with_input([*args, "--ControlLogLevel", "4", "--WriteConfig"], text),
                                 (0, "", ""))
                self.assertEqual(proxy_pass_in_conf(), want)
        log = h.read(h.LOG)
        self.assertIn("--DaemonProxyPassFile %s " % self.proxy, log)
        for secret in ("pr&x<y", "only line", "second", "third", "new user pw"):
            self.assertNotIn(secret, log)

    def test_refusals_leave_the_file_alone(self):
        ctrl = make("ctrl", "a\x01b\n")
        long_pw = make("long", "p" * 257 + "\n")
        usage = h.usage_text()
        one_line = "orvaControl: password on standard input must hold one line of 1 to 256 characters\n"
        cases = [
            # Two "-" but one line: the second finds none.
            (["--ControlPasswordFile", "-", "--DaemonProxyPassFile", "-"], h.ADMIN_PW + "\n", one_line),
            (["--ControlPasswordFile", "-", "--AddUserPassFile", "-"], h.ADMIN_PW + "\n\n", one_line),
            (["--ControlPasswordFile", self.good, "--AddUserPassFile", "-"], "p" * 257 + "\n", one_line),
            (["--ControlPasswordFile", self.good, "--AddUserPassFile", long_pw], "",
             "orvaControl: password file %s must hold one line of 1 to 256 characters\n" % long_pw),
            # The checks of the option it stands for, with its text.
            (["--ControlPasswordFile", self.good, "--DaemonProxyPassFile", ctrl], "",
             "--DParamProxyPass invalid value\n" + usage),
            (["--ControlPasswordFile", "-", "--DaemonProxyPassFile", "-"], h.ADMIN_PW + "\n\x1b[0m\n",
             "--DParamProxyPass invalid value\n" + usage),
            (["--ControlPasswordFile", self.good, "--DaemonProxyPass", "x", "--DaemonProxyPassFile", self.proxy],
             "", "--DaemonProxyPass and --DaemonProxyPassFile exclude each other\n" + usage),
            (["--ControlPasswordFile", self.good, "--AddUserPassFile", "-", "--AddUserPass=x"], "",
             "--AddUserPass and --AddUserPassFile exclude each other\n" + usage),
        ]
        for args, text, err in cases:
            with self.subTest(args=args):
                with open(h.CONF, "w") as f:
                    f.write("<orvaConfig><proxyPass>kept</proxyPass></orvaConfig>\n")
                self.assertEqual(run_with_input([*args, "--WriteConfig"], text), (1, "", err))
                self.assertEqual(h.read(h.CONF), "<orvaConfig><proxyPass>kept</proxyPass></orvaConfig>\n")

    def test_new_user_from_the_same_pipe_logs_in(self):
        daemon = h.StandIn()
        daemon.start()
        try:
            pw = "n\u00e9w --pw=<&>"
            add = ["--ControlPasswordFile", "-", "--AddUserName", "carol", "--AddUserPassFile", "-", "--AddUser"]
            self.assertEqual(run_with_input(add, h.ADMIN_PW + "\n" + pw + "\n"), (0, "Added carol\n", ""))
            p = subprocess.run([h.BIN, "--ControlUsername", "carol", "--ControlPasswordFile", "-", "--Login"],
                               input=(pw + "\n").encode(), capture_output=True, timeout=60)
            self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"carol\n", b""))
            self.assertNotIn(pw, h.read(h.LOG))
        finally:
            daemon.stop()
            h.reset_users()

    def test_usage_lists_them_only_on_a_terminal(self):
        usage = h.usage_text()
        self.assertNotIn("PassFile", usage)
        status, _, err = terminal.run_with_stderr_on_terminal([h.BIN, "--help"], timeout=60)
        self.assertEqual(status, 1)
        shown = terminal.lines(err)
        self.assertIn(b"\t\t --DaemonProxyPass password\n\t\t --DaemonProxyPassFile file|-\n", shown)
        self.assertIn(b"\t\t--AddUserPass password\n\t\t--AddUserPassFile file|-\n", shown)


if __name__ == "__main__":
    unittest.main()
