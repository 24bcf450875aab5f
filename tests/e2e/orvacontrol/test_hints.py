"""orvaControl's failures as a person sees them and as a script sees them.
Each case runs twice: through pipes, where status, standard output and
standard error must be exactly the recorded ones (what the program always
printed), and with standard error on a pseudo-terminal, where the same bytes
come followed by the expected hint lines and nothing else changes."""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import harness as h  # noqa: E402
import terminal  # noqa: E402

SEE_HELP = "see 'orvaControl --help'"
DUMP_HEAD = "============PARAM DUMP==============\n"
DUMP_TAIL = "============END==============\n"
USAGE = object()  # stands for the usage text in the expected standard error
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def dump(*args):
    return DUMP_HEAD + "".join(a + "\n" for a in (h.BIN,) + args) + DUMP_TAIL


def project_version():
    with open(os.path.join(h.TOP, "CMakeLists.txt")) as f:
        return re.search(r"project\(orvantide VERSION (\S+)", f.read()).group(1)


def run_piped(argv, env):
    p = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=120)
    return p.returncode, p.stdout, p.stderr


def run_on_terminal(argv, env):
    """Standard error on a pseudo-terminal, standard output still a pipe."""
    rc, out, err = terminal.run_with_stderr_on_terminal(argv, env=env, timeout=120)
    return rc, out.decode(), terminal.lines(err).decode()


class Hints(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.install()
        cls.usage = h.usage_text()
        cls.daemon = h.StandIn()
        cls.daemon.start()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def check(self, args, status, out, err, hints, prefix=(), env=None):
        """err: the recorded standard error, a list of texts and USAGE."""
        e = dict(os.environ, TZ="UTC0")
        e.update(env or {})
        argv = [*prefix, h.BIN, *args]
        usage_on_terminal = self.usage.replace("\t\t--help\n", "\t\t--help\n\t\t--version\n").replace(
            "--ControlMaxLog size [kb]", "--ControlMaxLog size [bytes]").replace(
            "\t\t--ControlPassword password\n", "\t\t--ControlPassword password\n\t\t--ControlPasswordFile file|-\n").replace(
            "\t\t--AddUserPass password\n", "\t\t--AddUserPass password\n\t\t--AddUserPassFile file|-\n").replace(
            "\t\t --DaemonProxyPass password\n", "\t\t --DaemonProxyPass password\n\t\t --DaemonProxyPassFile file|-\n").replace(
            "\t\t--ControlDaemonIP IPAddr\n", "\t\t--ControlDaemonIP IPAddr\n\t\t--json\n").replace(
            "\t\t--DBEnd end date in epoch sec\n", "\t\t--DBEnd end date in epoch sec\n\t\t--DryRun\n")
        piped = "".join(self.usage if part is USAGE else part for part in err)
        shown = "".join(usage_on_terminal if part is USAGE else part for part in err)
        shown += "".join("orvaControl: %s\n" % line for line in hints)
        self.assertEqual(run_piped(argv, e), (status, out, piped), "through a pipe")
        self.assertEqual(run_on_terminal(argv, e), (status, out, shown), "on a terminal")

    def test_option_errors(self):
        cases = [
            # The documented message names --CParamLogLevel; the hint names
            # what was typed.
            (["--ControlLogLevel", "1234", "--GetTZ"], ["--CParamLogLevel invalid value\n", USAGE],
             ["--ControlLogLevel refused: its value has 4 characters, at most 3 are accepted"]),
            (["--DBStart=12345678"] + h.LOGIN, ["--DBStart invalid date\n", USAGE],
             ["--DBStart refused: its value has 8 characters, 9 or 10 are accepted"]),
            (["--ControlPassword", "p" * 257, "--GetTZ"],
             ["--CParamLoginPass invalid password\n", USAGE],
             ["--ControlPassword refused: the value given has 257 characters, at most 256 are "
              "accepted"]),
            (["--Bogus"] + h.LOGIN, ["orvaControl: invalid option: --Bogus\nbad options\n", USAGE],
             ["unknown option --Bogus"]),
            # A password under a misspelt name: never shown, the name is guessed.
            (["--ControlPasword=Secret-9", "--GetTZ"],
             ["orvaControl: invalid option: --ControlPasword\nbad options\n", USAGE],
             ["unknown option --ControlPasword; did you mean --ControlPassword?"]),
            (["--getTZ"] + h.LOGIN, ["orvaControl: invalid option: --getTZ\nbad options\n", USAGE],
             ["unknown option --getTZ; did you mean --GetTZ? (names are case-sensitive)"]),
            (["-h"], ["orvaControl: invalid option character: h\nbad options\n", USAGE],
             ["'-h' is no option: options are '--' and a name, such as --help"]),
            (h.LOGIN + ["--GetTZ=yes"],
             ["orvaControl: erroneous argument: --GetTZ\nbad options\n", USAGE],
             ["--GetTZ takes no value"]),
            (["--GetTZ", "--ControlUsername"],
             ["orvaControl: missing argument: --ControlUsername\nbad options\n", USAGE],
             ["--ControlUsername needs a value"]),
            (h.LOGIN + ["--GetTZ", "stray"],
             [dump("--ControlUsername", "admin", "--ControlPassword", "********", "--GetTZ",
                   "stray"), USAGE],
             ["argument 6 ('stray') is not an option: a value follows its option, as the next "
              "argument or after '='"]),
            # The password left as a stray word stays masked in the hint too.
            (["--ControlUsername", "--ControlPassword", "Secret-8", "--Login"],
             [dump("--ControlUsername", "--ControlPassword", "********", "--Login"), USAGE],
             ["argument 3 ('********') is not an option: a value follows its option, as the "
              "next argument or after '='"]),
            (["--ControlUsername", "admin", "--GetTZ"],
             [dump("--ControlUsername", "admin", "--GetTZ"), USAGE],
             ["--ControlPassword is missing: every action needs --ControlUsername and "
              "--ControlPassword or --ControlPasswordFile"]),
            ([], [dump(), USAGE],
             ["--ControlUsername and --ControlPassword are missing: every action needs "
              "--ControlUsername and --ControlPassword or --ControlPasswordFile"]),
            (h.LOGIN, [dump("--ControlUsername", "admin", "--ControlPassword", "********"), USAGE],
             ["no action given: name one, such as --ListUsers or --GetDaemonVersion"]),
            (h.LOGIN + ["--AddUser", "--AddUserName", "bob"], [USAGE],
             ["--AddUser needs --AddUserPass"]),
            (h.LOGIN + ["--DeleteUser"], [USAGE], ["--DeleteUser needs --AddUserName"]),
        ]
        for args, err, hints in cases:
            with self.subTest(args=args[:4]):
                self.check(args, 1, "", err, hints + [SEE_HELP])

    def test_configuration_file_that_does_not_parse(self):
        with open(h.CONF, "wb") as f:
            f.write(b'<?xml version="1.0"?>\n<orvaConfig>\n  <proxyPass>a\x01b</proxyPass>\n</orvaConfig>\n')
        try:
            self.check(h.LOGIN + ["--WriteConfig"], 136, "",
                       ["orvaControl: cannot read %s: XML file read error (-6008)\n" % h.CONF],
                       ["%s is not well-formed XML at line 3, column 15: PCDATA invalid Char value 1; repair or "
                        "restore the file (no run of orvaControl gets past it)" % h.CONF])
        finally:
            h.remove(h.CONF)

    def test_help_and_version(self):
        # --help has nothing to point to; --version goes to standard output.
        self.check(["--help"], 1, "", [USAGE], [])
        self.check(h.LOGIN + ["--version", "--GetTZ"], 0, "orvaControl %s\n" % project_version(),
                   [], [])

    def test_login_failures(self):
        refused = ("login refused: the user name and password do not match an entry of "
                   "/etc/orvantide/orvawd; check both")
        # A wrong password and an unknown user read the same.
        for args in (["--ControlUsername", "admin", "--ControlPassword", "wrong"],
                     ["--ControlUsername", "nobody", "--ControlPassword", "x"]):
            with self.subTest(args=args):
                self.check(args + ["--GetTZ"], 85, "", [], [refused])
        os.rename(h.PASSWD, h.PASSWD + ".away")
        try:
            self.check(h.LOGIN + ["--GetTZ"], 85, "", [],
                       ["login impossible: the password file /etc/orvantide/orvawd is missing; is "
                        "orvadaemon installed, and does RelayHarbourd.conf name the right work "
                        "directory?"])
        finally:
            os.rename(h.PASSWD + ".away", h.PASSWD)
        os.chmod(h.PASSWD, 0o600)
        self.check(h.LOGIN + ["--GetTZ"], 85, "", [],
                   ["login impossible: the password file /etc/orvantide/orvawd is not readable by "
                    "user nobody; run orvaControl as root"], prefix=NOBODY)

    def test_transport_failures(self):
        connect = ("cannot connect to 127.0.0.2:16699 (refused or unreachable): is orvadaemon "
                   "running ('systemctl status orvadaemon'), and is 127.0.0.2 its address "
                   "(--ControlDaemonIP)?")
        cases = [
            ("", ["--ListUsers", "--ControlDaemonIP", "127.0.0.2"],
             "SOAP Couldn't connect to host\n", connect),
            ("", ["--AddUser", "--AddUserName", "bob", "--AddUserPass", "x", "--ControlDaemonIP",
                  "127.0.0.2"], "Adding bob FAILED!!!\nSOAP Couldn't connect to host\n", connect),
            ("", ["--ListUsers", "--ControlDaemonIP", "nosuch.invalid"],
             "SOAP Host can't be resolved\n",
             "cannot resolve the daemon's name 'nosuch.invalid' (--ControlDaemonIP): check its "
             "spelling, /etc/hosts and DNS, or give an IP address"),
            # A -44xx message carries its own newline: an empty line follows.
            ("untrusted-cert", ["--GetDaemonVersion"], "SOAP transmission error 60\n\n",
             "the certificate of 127.0.0.1:16699 is not trusted or not issued for '127.0.0.1' "
             "(trusted: the system store /etc/ssl/certs and /etc/orvantide/ssl/daemon-ca.pem): "
             "put the CA of orvadaemon's certificate in /etc/orvantide/ssl/daemon-ca.pem"),
            ("tls11-only", ["--GetDaemonVersion"], "SOAP transmission error 35\n\n",
             "TLS handshake with 127.0.0.1:16699 failed: orvaControl needs TLS 1.2 or later; "
             "check that orvadaemon does not offer only TLS 1.1 or older"),
            # The request's limit is 30 s.
            ("slow 40", ["--GetDaemonVersion"], "SOAP Connection timed out\n",
             "no answer from 127.0.0.1:16699 in time: is orvadaemon hung or overloaded, or "
             "does a firewall drop port 16699?"),
        ]
        try:
            for script, args, out, hint in cases:
                with self.subTest(script=script, args=args[:3]):
                    self.daemon.set_script(script)
                    self.check(h.LOGIN + args, 0, out, [], [hint])
        finally:
            self.daemon.set_script("")

    def test_the_daemons_own_answers_get_no_hint(self):
        self.check(h.LOGIN + ["--GetDBInfo", "--DBType", "nosuch"], 0,
                   "Daemon invalid db table\n", [], [])
        self.check(h.OPERATOR + ["--DeleteUser", "--AddUserName", "admin"], 0,
                   "Deleting admin FAILED!!!\nDaemon requires admin access\n", [], [])


if __name__ == "__main__":
    h.require_sandbox()
    unittest.main()
