"""ReadConfig and WriteConfig with the installed binary against the real
configuration file path, a systemctl stand-in in /usr/local/bin, syslog on
the sandbox's /dev/log, and another process holding the file's lock."""

import fcntl
import os
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness as h  # noqa: E402

SYSTEMCTL = "/usr/local/bin/systemctl"
ENV = {"PATH": "/usr/local/bin:/usr/bin:/bin"}
LOG_ERR_USER = 8 + 3  # facility user, priority err

FROM_SCRATCH = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    "<orvaConfig>\n"
    "  <backlog>2000</backlog>\n"
    "  <logLevel>0</logLevel>\n"
    "  <logMax>0</logMax>\n"
    "  <logQLen>500</logQLen>\n"
    "  <ioMin>2</ioMin>\n"
    "  <ioMax>30</ioMax>\n"
    "  <workMin>2</workMin>\n"
    "  <workMax>30</workMax>\n"
    "  <workDir>/etc/orvantide/</workDir>\n"
    "  <daemonPort>16700</daemonPort>\n"
    "  <proxyIP>RIRUZO</proxyIP>\n"
    "  <proxyPort>RIRUZO</proxyPort>\n"
    "  <proxyPass>RIRUZO</proxyPass>\n"
    "  <proxyUser>RIRUZO</proxyUser>\n"
    "</orvaConfig>\n")


def systemctl(body):
    """The stand-in answers 'is-active orvadaemon' with the given shell body."""
    os.makedirs(os.path.dirname(SYSTEMCTL), exist_ok=True)
    with open(SYSTEMCTL, "w") as f:
        f.write('#!/bin/sh\n[ "$*" = "is-active orvadaemon" ] || exit 99\n' + body + "\n")
    os.chmod(SYSTEMCTL, 0o755)


def write_conf(text):
    with open(h.CONF, "w") as f:
        f.write(text)


def run(*args):
    return h.run(*h.LOGIN, *args, env=ENV)


class ConfigActions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.install()
        cls.syslog = h.Syslog()

    def setUp(self):
        h.remove(h.CONF)
        systemctl("echo active")
        self.syslog.take(settle=0)

    def test_no_file(self):
        self.assertEqual(run("--ReadConfig"), (0, "Daemon running\n+Invalid config\n\n", ""))
        self.assertIn((LOG_ERR_USER, "RelayHarbourd: Conf file missing(-1)"), self.syslog.take())
        self.assertEqual(run("--WriteConfig"), (0, "", ""))
        self.assertEqual(h.read(h.CONF), FROM_SCRATCH)
        # It holds the proxy password: readable by its owner only.
        self.assertEqual(stat.S_IMODE(os.stat(h.CONF).st_mode), 0o600)
        self.assertEqual(run("--ReadConfig"), (0, "Daemon running\n+" + FROM_SCRATCH + "\n", ""))

    def test_options_over_file_values(self):
        write_conf('<?xml version="1.0"?>\n<orvaConfig><encryptMode>1</encryptMode>'
                   "<backlog>100</backlog><proxyUser>user1</proxyUser><logLevel>70000</logLevel>"
                   "<workDir>/elsewhere/</workDir></orvaConfig>\n")
        self.assertEqual(run("--DaemonBackLog", "-1", "--DaemonProxyPass", "p&w<]]>x", "--WriteConfig"),
                         (0, "", ""))
        text = h.read(h.CONF)
        for part in ("<encryptMode>1</encryptMode>", "<backlog>4294967295</backlog>",
                     "<proxyUser>user1</proxyUser>", "<logLevel>4464</logLevel>",
                     "<workDir>/etc/orvantide/</workDir>", "<proxyPass>p&amp;w&lt;]]&gt;x</proxyPass>",
                     "<proxyIP>RIRUZO</proxyIP>"):
            self.assertIn(part, text)
        # Written again without options: the file's own values come back unchanged.
        self.assertEqual(run("--WriteConfig"), (0, "", ""))
        self.assertEqual(h.read(h.CONF), text)
        # ReadConfig shows the administrator the file as it is.
        code, out, _ = run("--ReadConfig")
        self.assertEqual(out, "Daemon running\n+" + text + "\n")

    def test_daemon_states(self):
        write_conf("<orvaConfig/>\n")
        cases = [("echo inactive; exit 3", "Daemon not running\n"),
                 ("echo failed; exit 3", "Daemon not running\n"),
                 ("kill -KILL $$", "Daemon status undetermined\n"),
                 (None, "Daemon status undetermined\n")]
        for body, status in cases:
            with self.subTest(body=body):
                if body is None:
                    # Without the stand-in: no systemctl at all, or the
                    # host's own one, which cannot work without systemd
                    # running (it says so on standard error).
                    h.remove(SYSTEMCTL)
                else:
                    systemctl(body)
                code, out, err = run("--ReadConfig")
                self.assertEqual((code, out), (0, status + "+<orvaConfig/>\n\n"))
                if body is not None:
                    self.assertEqual(err, "")

    def test_text_not_starting_with_lt(self):
        write_conf("\n<orvaConfig><backlog>5</backlog></orvaConfig>\n")
        self.assertEqual(run("--ReadConfig"), (0, "Daemon running\n+Invalid config\n\n", ""))

    def test_write_waits_for_the_lock(self):
        write_conf("<orvaConfig><backlog>1</backlog></orvaConfig>\n")
        with open(h.CONF, "r+") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            p = subprocess.Popen([h.BIN, *h.LOGIN, "--DaemonBackLog", "2", "--WriteConfig"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=dict(os.environ, **ENV))
            time.sleep(1)
            self.assertIsNone(p.poll())  # still waiting at its start-up read
            self.assertEqual(h.read(h.CONF), "<orvaConfig><backlog>1</backlog></orvaConfig>\n")
            fcntl.flock(held, fcntl.LOCK_UN)
        out, err = p.communicate(timeout=60)
        self.assertEqual((p.returncode, out, err), (0, "", ""))
        self.assertIn("<backlog>2</backlog>", h.read(h.CONF))

    def test_write_failure_is_reported(self):
        # Missing at start (dangling link), impossible to create at write.
        os.symlink("/etc/orvantide/no-such-dir/conf", h.CONF)
        try:
            self.assertEqual(run("--WriteConfig"), (0, "XML file open error\n", ""))
            self.assertIn((LOG_ERR_USER, "RelayHarbourd: Config file create failed (-6013)"),
                          self.syslog.take())
        finally:
            h.remove(h.CONF)

    def test_other_users_are_refused(self):
        write_conf("<orvaConfig/>\n")
        for action in ("--ReadConfig", "--WriteConfig"):
            with self.subTest(action=action):
                self.assertEqual(h.run(*h.OPERATOR, action, env=ENV),
                                 (0, "Daemon user authentication failed\n", ""))
        self.assertEqual(h.read(h.CONF), "<orvaConfig/>\n")


# Values XML 1.0 cannot hold, as bytes on the command line.
BAD_BYTES = [("SOH", b"a\x01b"), ("ESC", b"\x1b[31m"), ("form feed", b"x\x0cy"), ("FF FE", b"\xff\xfe"),
             ("overlong", b"\xc0\xaf"), ("surrogate", b"\xed\xa0\x80"), ("U+FFFE", b"\xef\xbf\xbe")]
SETTINGS = [("DaemonProxyPass", "--DParamProxyPass invalid value\n"),
            ("DaemonProxyUser", "--DParamProxyUser invalid value\n"),
            ("DaemonProxyIP", "--DParamProxyIP invalid value\n"),
            ("DaemonProxyPort", "--DParamProxyPort invalid value\n"),
            ("DaemonPort", "--DParamDaemonPort invalid value\n")]


def run_bytes(*args):
    p = subprocess.run([h.BIN.encode(), *(a.encode() if isinstance(a, str) else a for a in h.LOGIN + list(args))],
                       capture_output=True, env=dict(os.environ, **ENV), timeout=60)
    return p.returncode, p.stdout, p.stderr


class Values(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.install()
        cls.usage = h.usage_text().encode()

    def setUp(self):
        systemctl("echo active")
        write_conf(FROM_SCRATCH.replace("<proxyUser>RIRUZO", "<proxyUser>before"))

    def test_bytes_xml_cannot_hold_are_refused_and_the_file_is_untouched(self):
        before = h.read(h.CONF)
        for option, message in SETTINGS:
            for name, value in BAD_BYTES:
                with self.subTest(option=option, value=name):
                    self.assertEqual(run_bytes("--" + option, value, "--WriteConfig"),
                                     (1, b"", message.encode() + self.usage))
                    self.assertEqual(run_bytes("--%s=" % option + "ok", "--" + option, value, "--WriteConfig")[0], 1)
                    self.assertEqual(h.read(h.CONF), before)
        # Every later run still reads the file.
        self.assertEqual(run("--ReadConfig"), (0, "Daemon running\n+" + before + "\n", ""))
        self.assertEqual(run("--DaemonProxyUser", "after", "--WriteConfig"), (0, "", ""))
        self.assertIn("<proxyUser>after</proxyUser>", h.read(h.CONF))

    def test_unicode_and_line_ends_round_trip(self):
        values = {"DaemonProxyPass": "pässwörd€", "DaemonProxyUser": "ユーザー\t😀", "DaemonProxyIP": "a\r\nb"}
        args = [a.encode() for option, value in values.items() for a in ("--" + option, value)]
        self.assertEqual(run_bytes(*args, "--WriteConfig"), (0, b"", b""))
        with open(h.CONF, "rb") as f:
            text = f.read()
        for part in ("<proxyPass>pässwörd€</proxyPass>", "<proxyUser>ユーザー\t😀</proxyUser>",
                     "<proxyIP>a&#13;\nb</proxyIP>"):
            self.assertIn(part.encode(), text)
        # Read back at start-up and written again unchanged: the values came back exactly.
        self.assertEqual(run_bytes("--WriteConfig"), (0, b"", b""))
        with open(h.CONF, "rb") as f:
            self.assertEqual(f.read(), text)

if __name__ == "__main__":
    h.require_sandbox()
    unittest.main()
