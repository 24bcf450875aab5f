"""The generated bash completion of orvaControl, run by bash with
bash-completion loaded: option names, --DBType's values, file names after
--DataFile, and nothing after a password option, with and without "="."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ARGS = None


def offered(line, cwd, user_dir):
    env = dict(os.environ, BASH_COMPLETION_USER_DIR=user_dir) if user_dir else dict(os.environ)
    p = subprocess.run(["bash", "--norc", "--noprofile", os.path.join(HERE, "complete-line"), line],
                       capture_output=True, text=True, cwd=cwd, env=env, timeout=60)
    if p.returncode != 0:
        raise AssertionError(p.stderr)
    return set(p.stdout.split())


class Completion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="completion-", dir=os.getcwd())  # the build tree, never the host's /tmp
        # Through bash-completion's own loader, as if installed: unless the
        # installed one is asked for, the generated file under a user directory.
        cls.user_dir = None
        if ARGS.completion:
            cls.user_dir = os.path.join(cls.tmp, "user")
            os.makedirs(os.path.join(cls.user_dir, "completions"))
            shutil.copy(ARGS.completion, os.path.join(cls.user_dir, "completions", "orvaControl"))
        cls.cwd = os.path.join(cls.tmp, "cwd")
        os.makedirs(os.path.join(cls.cwd, "sub"))
        open(os.path.join(cls.cwd, "data.csv"), "w").close()
        rows = subprocess.run([ARGS.option_docs, "rows"], capture_output=True, text=True,
                              check=True).stdout.splitlines() if ARGS.option_docs else []
        cls.rows = [r.split("\t") for r in rows]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def check(self, line, want):
        with self.subTest(line=line):
            self.assertEqual(offered(line, self.cwd, self.user_dir), set(want))

    def test_option_names(self):
        self.check("orvaControl --DB", ["--DBType", "--DBStart", "--DBEnd"])
        self.check("orvaControl --ControlUsername admin --Get",
                   ["--GetDBInfo", "--GetDaemonTimeStamp", "--GetDaemonVersion", "--GetTZ"])
        self.check("/etc/orvantide/bin/orvaControl --ReadCon", ["--ReadConfig"])
        if self.rows:
            self.check("orvaControl --", ["--" + r[0] for r in self.rows])

    def test_values(self):
        for line, want in [("orvaControl --DBType ", ["kra", "daemondata"]),
                           ("orvaControl --DBType k", ["kra"]),
                           ("orvaControl --DBType=", ["kra", "daemondata"]),
                           ("orvaControl --ListUsers --DBType=d", ["daemondata"]),
                           ("orvaControl --DataFile ", ["data.csv", "sub"]),
                           ("orvaControl --DataFile=d", ["data.csv"]),
                           ("orvaControl --ControlPasswordFile ", ["data.csv", "sub"]),
                           ("orvaControl --AddUserPassFile ", ["data.csv", "sub"]),
                           ("orvaControl --DaemonProxyPassFile=d", ["data.csv"]),
                           ("orvaControl --DaemonPort ", []),
                           ("orvaControl --DBStart=", [])]:
            self.check(line, want)

    def test_nothing_after_a_password_option(self):
        secrets = [r[0] for r in self.rows if r[5] == "1"] or [
            "ControlPassword", "AddUserPass", "DaemonProxyPass"]
        for name in secrets:
            for sep in (" ", "=", "=d", " d"):
                self.check("orvaControl --%s%s" % (name, sep), [])


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--completion", help="the generated file; without it, the installed one")
    ap.add_argument("--option-docs", help="orva_option_docs, for the table's names")
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
