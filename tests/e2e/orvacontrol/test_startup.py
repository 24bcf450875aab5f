"""orvaControl's start-up failures as syslog sees them through the sandbox's
/dev/log, and their exit statuses."""

import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness as h  # noqa: E402

LOG_ERR = 8 + 3  # facility user
LOG_WARNING = 8 + 4


class StartUp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.install()
        cls.syslog = h.Syslog()

    def setUp(self):
        h.remove(h.CONF)
        self.syslog.take(settle=0)

    def tearDown(self):
        if os.path.isdir(h.CONF):
            os.rmdir(h.CONF)
        h.remove(h.CONF)

    def run_tz(self, *extra):
        return h.run(*h.LOGIN, *extra, "--GetTZ", env={"TZ": "UTC0"})

    def test_configuration_file_that_cannot_be_read_ends_the_run(self):
        cases = [
            ("not xml at all\n", "RelayHarbourd: Conf file read failed"),
            ('<?xml version="1.0"?>\n<orvaConfig><backlog>', "RelayHarbourd: Conf file read failed"),
        ]
        for text, first in cases:
            with self.subTest(text=text):
                with open(h.CONF, "w") as f:
                    f.write(text)
                status, out, err = self.run_tz()
                msgs = self.syslog.take()
                self.assertEqual((out, err), ("", "orvaControl: cannot read %s: XML file read error (-6008)\n"
                                              % h.CONF))
                self.assertEqual(len(msgs), 2, msgs)
                self.assertEqual(msgs[0][0], LOG_ERR)
                self.assertRegex(msgs[0][1], "^" + first + r"\((-\d+)\)$")
                code = int(msgs[0][1].rsplit("(", 1)[1].rstrip(")"))
                self.assertEqual(msgs[1][0], LOG_ERR)
                self.assertRegex(msgs[1][1], r"^orvaControl failed: main\.cc:\d+\(%d\)$" % code)
                self.assertEqual(status, code & 0xFF)

    def test_even_help_fails_on_an_unreadable_configuration(self):
        os.mkdir(h.CONF)  # present, occupies blocks, cannot be opened as a file
        status, out, err = h.run("--help")
        msgs = self.syslog.take()
        self.assertEqual((out, err), ("", "orvaControl: cannot read %s: XML file open error (-6013)\n" % h.CONF))
        self.assertRegex(msgs[0][1], r"^RelayHarbourd: Conf file lock failed\(-\d+\)$")
        code = int(msgs[-1][1].rsplit("(", 1)[1].rstrip(")"))
        self.assertRegex(msgs[-1][1], r"^orvaControl failed: main\.cc:\d+\(-\d+\)$")
        self.assertEqual(status, code & 0xFF)

    def test_missing_or_empty_configuration_is_no_failure(self):
        for content in (None, ""):
            with self.subTest(content=content):
                if content is not None:
                    open(h.CONF, "w").close()
                self.assertEqual(self.run_tz(), (0, "UTC\n", ""))
                want = "RelayHarbourd: Conf file missing(%d)" % (-1 if content is None else 0)
                self.assertIn(want, [t for _, t in self.syslog.take()])

    def test_log_that_cannot_be_opened(self):
        shutil.move("/etc/orvantide/logs", "/etc/orvantide/logs.away")
        try:
            self.assertEqual(self.run_tz(), (0, "UTC\n", ""))
            msgs = self.syslog.take()
        finally:
            shutil.move("/etc/orvantide/logs.away", "/etc/orvantide/logs")
        texts = [t for p, t in msgs]
        self.assertTrue(any(p == LOG_WARNING and
                            t.startswith("orvaControl logging failed: main.cc:") and
                            t.endswith("(-3078)") for p, t in msgs), msgs)
        self.assertTrue(any(p == LOG_WARNING and t.startswith("orvaControl failed: main.cc:")
                            for p, t in msgs), msgs)
        self.assertFalse(any(h.ADMIN_PW in t for t in texts))


if __name__ == "__main__":
    h.require_sandbox()
    unittest.main()
