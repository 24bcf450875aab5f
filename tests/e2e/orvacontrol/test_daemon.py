"""orvaControl's daemon actions against the stand-in daemon over HTTPS: the
lines an administrator sees on success and on failure."""

import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness as h  # noqa: E402

DATA_FILE = "/etc/orvantide/e2e/upload.csv"


class DaemonActions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.install()
        cls.daemon = h.StandIn()
        cls.daemon.start()
        with open(DATA_FILE, "w") as f:
            f.write("a,b\n1,2\n")

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def setUp(self):
        self.daemon.set_script("")

    def act(self, *args, who=h.LOGIN, env=None):
        return h.run(*who, *args, env=env)

    def test_version_and_user_list(self):
        self.assertEqual(self.act("--GetDaemonVersion"),
                         (0, "orvadaemon 4.0.0.29 (stand-in)\n", ""))
        self.assertEqual(self.act("--ListUsers"), (0, "admin\noperator\n", ""))

    def test_daemon_time_in_local_time(self):
        for tz in ("UTC0", "XST-3"):
            with self.subTest(tz=tz):
                status, out, err = self.act("--GetDaemonTimeStamp", env={"TZ": tz})
                self.assertEqual((status, err), (0, ""))
                self.assertRegex(out, r"^[A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4}\n$")
                os.environ["TZ"] = tz
                time.tzset()
                shown = time.mktime(time.strptime(out.strip(), "%a %b %d %H:%M:%S %Y"))
                self.assertLess(abs(shown - time.time()), 120)
        os.environ.pop("TZ", None)
        time.tzset()

    def test_user_administration(self):
        cases = [
            (h.LOGIN, ["--AddUser", "--AddUserName", "bob", "--AddUserPass", "b0b pw"],
             "Added bob\n"),
            (h.LOGIN, ["--AddUser", "--AddUserName=bob", "--AddUserPass=again"],
             "Adding bob FAILED!!!\nDaemon password change failed\n"),
            (h.OPERATOR, ["--AddUser", "--AddUserName", "eve", "--AddUserPass", "x"],
             "Adding eve FAILED!!!\nDaemon requires admin access\n"),
            (["--ControlUsername", "bob", "--ControlPassword", "b0b pw"], ["--Login"], "bob\n"),
            (h.LOGIN, ["--ListUsers"], "admin\noperator\nbob\n"),
            (h.LOGIN, ["--DeleteUser", "--AddUserName", "bob"], "Deleted bob\n"),
            (h.LOGIN, ["--DeleteUser", "--AddUserName", "bob"],
             "Deleting bob FAILED!!!\nDaemon unknown username\n"),
        ]
        try:
            for who, args, want in cases:
                with self.subTest(args=args):
                    self.assertEqual(self.act(*args, who=who), (0, want, ""))
        finally:
            h.reset_users()

    def test_data_store_actions(self):
        cases = [
            (["--GetDBInfo", "--DBType", "kra"], "kra: 0 records\n"),
            (["--GetDBInfo", "--DBType", "daemondata"], "daemondata: 0 records\n"),
            (["--GetDBInfo", "--DBType", "nosuch"], "Daemon invalid db table\n"),
            (["--GetDBInfo"], "Daemon invalid db table\n"),
            (["--ClearDB", "--DBType", "kra", "--DBStart", "1600000000", "--DBEnd", "1700000000"],
             ""),
            (["--ClearDB", "--DBType", "kra"], ""),
            (["--ClearDB", "--DBType", "kra", "--DBStart", "1700000000", "--DBEnd", "1600000000"],
             "Daemon invalid date parameter\n"),
            (["--ExportDB", "--DBType", "daemondata", "--DBStart=1600000000",
              "--DBEnd=1700000000"], ""),
            (["--ExportDB", "--DBType", "krl"], "Daemon invalid db table\n"),
            (["--UploadData", "--DataFile", DATA_FILE], ""),
            (["--UploadData", "--DataFile", "/nonexistent.csv"],
             "Daemon data file does not exist\n"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(self.act(*args), (0, want, ""))

    def test_replies_without_a_message(self):
        self.daemon.set_script("no-message")
        self.assertEqual(self.act("--ListUsers"), (0, "\n", ""))
        self.assertEqual(self.act("--GetDBInfo", "--DBType", "kra"), (0, "\n", ""))
        self.assertEqual(self.act("--GetDaemonVersion"), (0, "Lookup of tag failed\n", ""))

    def test_result_minus_one_prints_nothing(self):
        self.daemon.set_script("returnvalue -1")
        self.assertEqual(self.act("--ListUsers"), (0, "", ""))
        try:
            self.assertEqual(self.act("--AddUser", "--AddUserName", "x", "--AddUserPass", "y"),
                             (0, "Adding x FAILED!!!\n", ""))
        finally:
            h.reset_users()

    def test_every_daemon_action_when_the_daemon_is_unreachable(self):
        text = "SOAP Couldn't connect to host\n"
        cases = [
            (["--GetDaemonVersion"], text),
            (["--GetDaemonTimeStamp"], text),
            (["--ListUsers"], text),
            (["--AddUser", "--AddUserName", "bob", "--AddUserPass", "pw"],
             "Adding bob FAILED!!!\n" + text),
            (["--DeleteUser", "--AddUserName", "bob"], "Deleting bob FAILED!!!\n" + text),
            (["--GetDBInfo", "--DBType", "kra"], text),
            (["--ClearDB", "--DBType", "kra"], text),
            (["--ExportDB", "--DBType", "kra"], text),
            (["--UploadData", "--DataFile", DATA_FILE], text),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(self.act("--ControlDaemonIP", "127.0.0.2", *args), (0, want, ""))

    def test_transport_failures(self):
        self.daemon.set_script("untrusted-cert")
        # A -44xx message carries its own newline: an empty line follows.
        self.assertEqual(self.act("--GetDaemonVersion"), (0, "SOAP transmission error 60\n\n", ""))
        self.daemon.set_script("")
        self.assertEqual(self.act("--ListUsers", "--ControlDaemonIP", "127.0.0.2"),
                         (0, "SOAP Couldn't connect to host\n", ""))
        # The failure's text is also the log's error record.
        self.assertRegex(h.read(h.LOG), r"main\.cc:\d+ - -4304:SOAP Couldn't connect to host<")

    def test_without_libcurl_a_request_fails_cleanly(self):
        # A library that cannot be loaded where the loader looks first.
        lib = os.path.join(h.WORK, "broken-lib")
        os.makedirs(lib, exist_ok=True)
        with open(os.path.join(lib, "libcurl.so.4"), "w") as f:
            f.write("not a shared object\n")
        env = {"LD_LIBRARY_PATH": lib, "TZ": "UTC0"}
        self.assertEqual(self.act("--GetDaemonVersion", env=env),
                         (0, "SOAP Network initialization failed\n", ""))
        self.assertRegex(h.read(h.LOG), r"transport\.cc: \d+ - libcurl\.so\.4 not loaded: [^<]*"
                                        r"broken-lib/libcurl\.so\.4[^<]*<")
        # Local actions never load it.
        self.assertEqual(self.act("--GetTZ", env=env), (0, "UTC\n", ""))
        # Nor is it among the libraries the program loader maps.
        needed = subprocess.run(["readelf", "-d", h.BIN], capture_output=True, text=True,
                                check=True).stdout
        self.assertIn("(NEEDED)", needed)
        self.assertNotIn("libcurl", needed)


if __name__ == "__main__":
    h.require_sandbox()
    unittest.main()
