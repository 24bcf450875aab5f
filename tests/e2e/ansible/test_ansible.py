#!/usr/bin/python3
"""End-to-end test of the collection orvantide.tools: the configuration play
and the collection play over three sandboxed hosts with their own stand-in
daemons, plus one whose daemon is down and one without sitediag. The
collection is built with ansible-galaxy and installed first; hosts are
reached with the nsenter connection.

Runs, in order: check mode with --diff (nothing changes), the real run
(restarting nothing), the same play again (changed=0), the collection
(--tags collect: every host collected or named in the fleet summary), a
wrong control password, failed collections, values orvaControl refuses
(the file's bytes unchanged), a user name with a line break, a data store
the daemon does not know. A sampler reads
every /proc/*/cmdline while the plays run. Results are read from the json
callback (ansible.posix.json).

usage: test_ansible.py BUILD_DIR [unittest args...]
"""
import json
import os
import shutil
import subprocess
import sys
import tarfile
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
WORK = os.path.join(BUILD, "e2e-ansible")
PLAY = os.path.join(fleet.TOP, "tests/e2e/ansible/site.yml")
SUMMARY = os.path.join(BUILD, "lan/tools/diagnostics/summary/sitediag-summary")
ADMIN_PW = "Adm1n pw&<x"
OLD_PROXY = "OldPr0xy-s3cret"
NEW_PROXY = "NewPr0xy&<s3cret"
OPERATOR_PW = "0perator-pw"
SECRETS = (ADMIN_PW, OLD_PROXY, NEW_PROXY, OPERATOR_PW)
WEB = ("web1", "web2", "web3")
COLLECTED = WEB + ("broken",)  # every host with sitediag, its daemon down or not
VERSION = "orvadaemon 4.0.0.29 (stand-in)"


def playbook(*args):
    env = fleet.ansible_env(WORK, ANSIBLE_STDOUT_CALLBACK="ansible.posix.json")
    p = subprocess.run(["ansible-playbook", "-i", os.path.join(WORK, "inventory"),
                        "--vault-password-file", os.path.join(WORK, "vault-pass"),
                        "-e", "sitediag_collect_dest=" + os.path.join(WORK, "archives"),
                        "-e", "sitediag_collect_summary=" + SUMMARY, PLAY, *args],
                       env=env, capture_output=True, text=True, timeout=600)
    return p, json.loads(p.stdout)


def adhoc(host, *args):
    """ansible HOST ARGS..., its text output."""
    p = subprocess.run(["ansible", "-i", os.path.join(WORK, "inventory"),
                        "--vault-password-file", os.path.join(WORK, "vault-pass"), host, *args],
                       env=fleet.ansible_env(WORK), capture_output=True, text=True, timeout=300)
    return p


def adhoc_result(p):
    """The one host's result of an ad-hoc run: "host | STATUS => {...}"."""
    return json.loads(p.stdout.split("=>", 1)[1])


def task_results(run, name, missing=AssertionError):
    for play in run["plays"]:
        for t in play["tasks"]:
            if t["task"]["name"] == name or t["task"]["name"].endswith(" : " + name):
                return t["hosts"]
    if missing is None:
        return None
    raise AssertionError("no task " + name)


def host_files(host):
    """Every file of a host's sandbox state, as {path: bytes}."""
    files = {}
    for root, _, names in os.walk(TestPlay.fleet.state(host)):
        for n in names:
            path = os.path.join(root, n)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    files[path] = f.read()
    return files


def config(host):
    return ET.parse(os.path.join(TestPlay.fleet.state(host), "etc-orvantide", "RelayHarbourd.conf")).getroot()


class TestPlay(unittest.TestCase):
    fleet = None

    @classmethod
    def setUpClass(cls):
        os.makedirs(WORK, exist_ok=True)
        for old in os.listdir(WORK):
            if old.startswith("archives"):
                shutil.rmtree(os.path.join(WORK, old))
        cls.tarball = fleet.install_collection(WORK)
        cls.fleet = fleet.Fleet(BUILD, WORK, dict([(h, "running") for h in WEB] + [
            ("broken", "stopped"), ("bare", "running no-sitediag")]), ADMIN_PW, OLD_PROXY)
        cls.fleet.start()
        cls.pids = {h: cls.fleet.daemon_pid(h) for h in cls.fleet.hosts}
        with open(os.path.join(WORK, "vault-pass"), "w") as f:
            f.write("test vault password\n")
        cls.fleet.inventory(os.path.join(WORK, "inventory"),
                            {"vault_orva_control_password": ADMIN_PW, "vault_orva_proxy_password": NEW_PROXY,
                             "vault_orva_operator_password": OPERATOR_PW},
                            os.path.join(WORK, "vault-pass"))

    @classmethod
    def tearDownClass(cls):
        cls.fleet.stop()

    def assertNoSecret(self, text, where):
        for s in SECRETS:
            self.assertNotIn(s, text, "a password in " + where)

    def sampler(self, **more):
        return fleet.CmdlineSampler(self.fleet, dict({"admin": ADMIN_PW, "night operator": OPERATOR_PW,
                                                      "old proxy": OLD_PROXY, "new proxy": NEW_PROXY}, **more))

    def assertNoPasswordSeen(self, sampler):
        """No password of any kind (control, new user, proxy) on any command
        line; those of orvaControl seen pass theirs on standard input."""
        self.assertGreater(sampler.samples, 20)
        self.assertEqual(sampler.leaks, [])
        for action, option in (("--AddUser", "--AddUserPassFile -"),
                               ("--WriteConfig", "--DaemonProxyPassFile -")):
            for run in sampler.runs_of("orvaControl", action):
                self.assertIn("--ControlPasswordFile -", run)
                if "DaemonProxyPass" in run or "AddUserPass" in run:
                    self.assertIn(option, run)

    def assertRecap(self, run, web_changed):
        for h in WEB + ("bare",):
            self.assertEqual(run["stats"][h]["failures"], 0, h)
            self.assertEqual(run["stats"][h]["unreachable"], 0, h)
            if web_changed:
                self.assertGreater(run["stats"][h]["changed"], 0, h)
            else:
                self.assertEqual(run["stats"][h]["changed"], 0, h)
        # The host whose daemon is down fails at its first task, alone.
        self.assertEqual(run["stats"]["broken"]["failures"], 1)
        broken = task_results(run, "Daemon facts")["broken"]
        self.assertNotIn(broken["rc"], (0, 1, 74, 85))  # a failed action's own status ...
        self.assertLess(broken["code"], 0)  # ... its result code and its one line
        self.assertEqual(broken["msg"], "SOAP Couldn't connect to host")
        self.assertNotIn("orvadaemon", broken)

    def assertNothingCollected(self):
        for h in self.fleet.hosts:
            self.assertEqual(self.fleet.daemon_pid(h), self.pids[h], h + ": the daemon was restarted")
            self.assertFalse(os.path.exists(os.path.join(self.fleet.state(h), "tmp", "OrvantideDiag.tgz")), h)
        self.assertFalse(os.path.exists(os.path.join(WORK, "archives")))

    def test_1_check_mode_changes_nothing(self):
        before = {h: host_files(h) for h in WEB}
        p, run = playbook("--check", "--diff")
        self.assertEqual(p.returncode, 2, p.stderr)  # 2: a host failed
        self.assertRecap(run, web_changed=True)
        self.assertNoSecret(p.stdout + p.stderr, "the output")
        diff = task_results(run, "Settings")["web1"]["diff"]
        self.assertIn("proxy_password: (set, hidden)", diff["before"])
        self.assertIn("proxy_password: (changed, hidden)", diff["after"])
        self.assertIn("backlog: 1500", diff["after"])
        self.assertEqual(task_results(run, "Operator account")["web2"]["changed"], True)
        for h in WEB:
            after = host_files(h)
            for path in ("etc-orvantide/RelayHarbourd.conf", "etc-orvantide/orvawd"):
                path = os.path.join(self.fleet.state(h), path)
                self.assertEqual(before[h][path], after[path], path)
        self.assertNothingCollected()

    def test_2_apply_restarts_nothing(self):
        with self.sampler() as sampler:
            p, run = playbook()
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertRecap(run, web_changed=True)
        self.assertNoSecret(p.stdout + p.stderr, "the output")
        self.assertIsNone(task_results(run, "Run sitediag", missing=None))
        self.assertNothingCollected()
        for h in WEB:
            c = config(h)
            self.assertEqual([c.findtext(e) for e in ("backlog", "logLevel", "proxyIP", "proxyPort",
                                                      "proxyUser", "proxyPass")],
                             ["1500", "3", "10.0.0.9", "8080", "relay", NEW_PROXY])
            # No password in a file on the host but the proxy password in
            # the configuration file; nothing of Ansible's left behind.
            for path, data in host_files(h).items():
                text = data.decode("latin-1")
                if not path.endswith("/RelayHarbourd.conf"):
                    self.assertNoSecret(text, path)
            remote_tmp = os.path.join(self.fleet.state(h), "tmp", ".ansible-remote")
            self.assertEqual(os.listdir(remote_tmp) if os.path.isdir(remote_tmp) else [], [])
        # Each module's orvaControl runs are on record, none with the
        # password; the sampler saw no password on any command line.
        for h in WEB:
            with open(os.path.join(self.fleet.state(h), "etc-orvantide", "bin", "orvaControl.runs")) as f:
                runs = f.read().splitlines()
            self.assertNoSecret("\n".join(runs), h + "'s orvaControl arguments")
            for action in ("--GetDaemonTimeStamp", "--ReadConfig", "--ListUsers"):
                of_action = [r for r in runs if action in r.split(" ")]
                self.assertTrue(of_action, action + " never run on " + h)
                self.assertTrue([r for r in of_action if "--ControlPasswordFile -" in r], of_action)
        self.assertNoPasswordSeen(sampler)

    def test_3_second_run_changes_nothing(self):
        p, run = playbook()
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertRecap(run, web_changed=False)
        for h in WEB:
            result = task_results(run, "Daemon facts")[h]
            self.assertNotIn("ansible_facts", result)
            facts = result["orvadaemon"]
            self.assertEqual(facts["version"], VERSION)
            self.assertEqual(facts["users"], ["admin", "night operator"])
            # One clock for host and daemon: no skew beyond the window.
            self.assertLessEqual(abs(facts["clock_skew_seconds"]), facts["clock_skew_window_seconds"])
            self.assertLess(facts["clock_skew_window_seconds"], 2)
            self.assertEqual(facts["data_stores"], {"kra": {"text": "kra: 0 records"},
                                                    "daemondata": {"text": "daemondata: 0 records"}})

    def test_4_collect_every_host(self):
        with self.sampler() as sampler:
            p, run = playbook("--tags", "collect")
        self.assertEqual(p.returncode, 2, p.stderr)  # the host without sitediag failed
        self.assertNoSecret(p.stdout + p.stderr, "the output")
        self.assertIsNone(task_results(run, "Settings", missing=None))
        for h in COLLECTED:
            self.assertEqual(run["stats"][h]["failures"], 0, h)
            with tarfile.open(os.path.join(WORK, "archives", h + ".tgz")) as t:
                self.assertIn("manifest.json", [os.path.basename(n) for n in t.getnames()])
        self.assertEqual(run["stats"]["bare"]["failures"], 1)
        self.assertFalse(os.path.exists(os.path.join(WORK, "archives", "bare.tgz")))
        # The collection restarted the daemons (and started the one that was down).
        for h in WEB:
            self.assertNotEqual(self.fleet.daemon_pid(h), self.pids[h], h)
        fleet_view = task_results(run, "Fleet summary of every targeted host")
        self.assertEqual(len(fleet_view), 1)
        fleet_view = list(fleet_view.values())[0]
        self.assertFalse(fleet_view["healthy"])
        self.assertEqual(list(fleet_view["problems"]), ["bare"])
        self.assertIn("sitediag could not run", fleet_view["problems"]["bare"])
        self.assertEqual(fleet_view["stdout_lines"][0], "Hosts: 5 targeted, 4 collected, "
                         "1 not collected or failed: the fleet is not healthy")
        for h in COLLECTED + ("bare",):
            self.assertIn(h, fleet_view["stdout"])
        self.assertIn(fleet_view["summary_rc"], (0, 1), fleet_view["stdout"])
        self.assertEqual(sampler.most_sitediag, 1)  # one daemon restarted at a time
        self.assertTrue(sampler.runs_of("sitediag"), "sitediag never seen")  # its arguments wiped at once
        self.assertTrue(sampler.runs_of("orvaControl", "--ControlPasswordFile"), "sitediag's orvaControl never seen")
        self.assertNoPasswordSeen(sampler)

    def test_4b_hosts_not_reached_are_rows(self):
        extra = os.path.join(WORK, "unreachable.yml")
        with open(extra, "w") as f:
            f.write("---\ndaemons:\n  hosts:\n    gone:\n      ansible_nsenter_pid: 999999999\n")
        cases = [  # tags, hosts, the one not collected, its reason
            ("collect", "web1,gone", "gone", "unreachable: "),
            # Both plays in one run: Ansible leaves out of the collection a
            # host that failed the configuration; the summary names it.
            ("all,collect", "web1,gone", "gone", "failed or was unreachable earlier in this run")]
        for tags, hosts, missing, reason in cases:
            with self.subTest(tags=tags):
                dest = os.path.join(WORK, "archives-" + tags)
                p, run = playbook("-i", extra, "--tags", tags, "--limit", hosts, "-e", "sitediag_collect_dest=" + dest)
                self.assertNotEqual(p.returncode, 0, p.stderr)
                self.assertTrue(os.path.isfile(os.path.join(dest, "web1.tgz")))
                fleet_view = list(task_results(run, "Fleet summary of every targeted host").values())[0]
                self.assertFalse(fleet_view["healthy"])
                self.assertEqual(list(fleet_view["problems"]), [missing])
                self.assertIn(reason, fleet_view["problems"][missing])
                self.assertEqual(fleet_view["stdout_lines"][0], "Hosts: 2 targeted, 1 collected, "
                                 "1 not collected or failed: the fleet is not healthy")

    def test_5_login_failure_carries_exit_status(self):
        p = adhoc("web1", "-m", "orvantide.tools.orva_user", "-a", "name=x password=y control_password=wrong")
        self.assertEqual(p.returncode, 2, p.stdout)
        result = adhoc_result(p)
        self.assertEqual((result["rc"], result["code"]), (85, -5035))
        self.assertEqual(result["msg"], "Daemon user authentication failed")
        self.assertNotIn("wrong", p.stdout)

    def test_6_failed_collections(self):
        fake = os.path.join(fleet.TOP, "tests/e2e/ansible/sitediag-exit")
        cases = [  # program, summary, the failing host's message, the summary's
            (fake + "2", "/nonexistent/sitediag-summary", "sitediag ended with status 2: sitediag: no archive "
             "was written", "sitediag-summary not found on the controller"),
            (fake + "3", SUMMARY, "sitediag ended with status 3 (the archive was written and is fetched): "
             "sitediag: orvadaemon is not running after the restart", "the fleet is not healthy")]
        for program, summary, failed, summarised in cases:
            with self.subTest(program=program):
                dest = os.path.join(WORK, "archives-" + os.path.basename(program))
                p = adhoc("web2", "-m", "ansible.builtin.include_role", "-a", "name=orvantide.tools.sitediag_collect",
                          "-e", "sitediag_collect_program=" + program, "-e", "sitediag_collect_dest=" + dest,
                          "-e", "sitediag_collect_summary=" + summary)
                self.assertNotEqual(p.returncode, 0, p.stdout)
                self.assertIn(failed, p.stdout)
                self.assertIn(summarised, p.stdout)
                self.assertNoSecret(p.stdout + p.stderr, "the output")
        self.assertTrue(os.path.isfile(os.path.join(WORK, "archives-sitediag-exit3", "web2.tgz")))

    def test_7_values_orva_control_refuses_leave_the_file_as_it_was(self):
        path = os.path.join(self.fleet.state("web1"), "etc-orvantide", "RelayHarbourd.conf")
        cases = [  # arguments, orvaControl's one line
            ({"daemon_port": "abc"}, "--DParamDaemonPort invalid value"),
            ({"log_level": 5000}, "--DParamLogLevel invalid value"),
            # Valid values beside a refused one: nothing is written.
            ({"backlog": 1700, "daemon_port": "abc"}, "--DParamDaemonPort invalid value"),
            ({"proxy_user": "a\x01b"}, "--DParamProxyUser invalid value"),
            ({"proxy_password": "a\x01b"}, "--DParamProxyPass invalid value"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                with open(path, "rb") as f:
                    before = f.read()
                p = adhoc("web1", "-m", "orvantide.tools.orva_config",
                          "-a", json.dumps(dict(args, control_password=ADMIN_PW)))
                self.assertEqual(p.returncode, 2, p.stdout)
                result = adhoc_result(p)
                self.assertEqual(result["msg"], line)
                self.assertNotEqual(result["rc"], 0)
                self.assertNotIn("usage", p.stdout.lower())
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), before)
        # A password reaches orvaControl as one line of its standard input.
        p = adhoc("web1", "-m", "orvantide.tools.orva_config",
                  "-a", json.dumps({"proxy_password": "a\nb", "control_password": ADMIN_PW}))
        self.assertEqual(p.returncode, 2, p.stdout)
        self.assertIn("proxy_password: a password cannot hold a line feed", p.stdout)

    def test_7a_failures_are_never_data(self):
        users = os.path.join(self.fleet.state("web1"), "etc-orvantide", "orvawd")
        with open(users, "rb") as f:
            before = f.read()
        cases = [  # module, arguments, message
            ("orva_info", {"data_stores": ["kra", "bogus"]}, "Daemon invalid db table"),
            ("orva_user", {"name": "bob\n", "password": "x"},
             "name: a user name cannot hold a line break (the daemon lists names one per line)"),
            ("orva_user", {"name": "bob\nadmin", "state": "absent"},
             "name: a user name cannot hold a line break (the daemon lists names one per line)"),
        ]
        for module, args, message in cases:
            with self.subTest(module=module, args=args):
                p = adhoc("web1", "-m", "orvantide.tools." + module,
                          "-a", json.dumps(dict(args, control_password=ADMIN_PW)))
                self.assertEqual(p.returncode, 2, p.stdout)
                result = adhoc_result(p)
                self.assertEqual(result["msg"], message)
                self.assertNotIn("orvadaemon", result)
        with open(users, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_7b_awkward_passwords_stay_values_off_the_command_line(self):
        # The values come from a vars file, so that ansible's own command
        # line holds none: the sampler watches the whole machine.
        awkward = "--DaemonProxyPass=p\u00e4ss <&> \u20ac"
        extra = os.path.join(WORK, "awkward.json")
        with open(os.open(extra, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            json.dump({"awkward_pw": awkward}, f)
        args = {"control_password": "{{ vault_orva_control_password }}"}
        try:
            with self.sampler(awkward=awkward) as sampler:
                p = adhoc("web1", "-e", "@" + extra, "-m", "orvantide.tools.orva_config",
                          "-a", json.dumps(dict(args, proxy_password="{{ awkward_pw }}")))
            self.assertEqual(p.returncode, 0, p.stdout)
            self.assertEqual(config("web1").findtext("proxyPass"), awkward)
            self.assertEqual(sampler.leaks, [])
        finally:
            p = adhoc("web1", "-m", "orvantide.tools.orva_config",
                      "-a", json.dumps(dict(args, proxy_password="{{ vault_orva_proxy_password }}")))
            self.assertEqual(p.returncode, 0, p.stdout)
            self.assertEqual(config("web1").findtext("proxyPass"), NEW_PROXY)

    def test_8_skew_is_daemon_minus_host(self):
        script = os.path.join(self.fleet.state("web3"), "tmp", "standin", "script")
        try:
            for skew in (20, -20):
                with self.subTest(skew=skew):
                    with open(script, "w") as f:
                        f.write("skew %d\n" % skew)
                    p = adhoc("web3", "-m", "orvantide.tools.orva_info", "-a",
                              json.dumps({"control_password": ADMIN_PW}))
                    self.assertEqual(p.returncode, 0, p.stdout)
                    facts = adhoc_result(p)["orvadaemon"]
                    self.assertLessEqual(abs(facts["clock_skew_seconds"] - skew), facts["clock_skew_window_seconds"])
        finally:
            os.remove(script)

    def test_9_no_secret_at_vvvv(self):
        for module, args in (("orva_user", {"name": "night operator", "password": OPERATOR_PW}),
                             ("orva_config", {"proxy_password": NEW_PROXY}),
                             ("orva_info", {})):
            with self.subTest(module=module):
                args["control_password"] = ADMIN_PW
                p = adhoc("web1", "-vvvv", "-m", "orvantide.tools." + module, "-a", json.dumps(args))
                self.assertEqual(p.returncode, 0, p.stdout[-3000:])
                self.assertNoSecret(p.stdout + p.stderr, "-vvvv output")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
