"""--ControlPasswordFile: the login password from a file or from standard
input, under the rules of a private file; refusals end with status 1 and one
line that names the file and the rule, and the password shows nowhere."""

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


if __name__ == "__main__":
    unittest.main()
