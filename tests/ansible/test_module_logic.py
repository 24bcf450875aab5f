#!/usr/bin/python3
"""The collection's modules without a host: how orva_config reads a field
from orvaControl's ReadConfig output (first element in document order, the
RIRUZO placeholder, 16-bit log level, numbers with trailing letters), how a
failure is told from a user list, and that a failing ReadConfig shows its
message but never the file's text (it holds the proxy password)."""
import os
import sys
import unittest
import xml.etree.ElementTree as ET

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from ansible_collections.orvantide.tools.plugins.module_utils import orva_control  # noqa: E402
from ansible_collections.orvantide.tools.plugins.modules import orva_config  # noqa: E402


class Failed(Exception):
    pass


class FakeModule:
    """run_command answers with a fixed (rc, out, err); fail_json raises."""

    def __init__(self, answer):
        self.answer, self.calls, self.failure = answer, [], None
        self.params = dict(control_username="admin", control_password="pw", control_address="127.0.0.1",
                           orva_control="/etc/orvantide/bin/orvaControl")

    def run_command(self, argv, **kw):
        self.calls.append(argv)
        return self.answer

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
