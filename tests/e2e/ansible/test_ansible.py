#!/usr/bin/python3
"""End-to-end test of the collection orvantide.tools: one ansible-playbook
play over three sandboxed hosts with their own stand-in daemons, plus one host
whose daemon is down. The collection is built with ansible-galaxy and
installed first; hosts are reached with the nsenter connection.

Runs, in order: check mode with --diff (nothing changes), the real run (with
the support collection and the fleet summary), the same play again
(changed=0), and a wrong control password (orvaControl's exit status in the
failure). Results are read from the json callback (ansible.posix.json).

usage: test_ansible.py BUILD_DIR [unittest args...]
"""
import json
import os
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
VERSION = "orvadaemon 4.0.0.29 (stand-in)"


def playbook(*args):
    env = fleet.ansible_env(WORK, ANSIBLE_STDOUT_CALLBACK="ansible.posix.json")
    p = subprocess.run(["ansible-playbook", "-i", os.path.join(WORK, "inventory"),
                        "--vault-password-file", os.path.join(WORK, "vault-pass"),
                        "-e", "sitediag_collect_dest=" + os.path.join(WORK, "archives"),
                        "-e", "sitediag_collect_summary=" + SUMMARY, PLAY, *args],
                       env=env, capture_output=True, text=True, timeout=600)
    return p, json.loads(p.stdout)


def task_results(run, name):
    for play in run["plays"]:
        for t in play["tasks"]:
            if t["task"]["name"] == name or t["task"]["name"].endswith(" : " + name):
                return t["hosts"]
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
        cls.tarball = fleet.install_collection(WORK)
        cls.fleet = fleet.Fleet(BUILD, WORK, dict([(h, "running") for h in WEB] + [("broken", "stopped")]),
                                ADMIN_PW, OLD_PROXY)
        cls.fleet.start()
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

    def assertRecap(self, run, web_changed):
        for h in WEB:
            self.assertEqual(run["stats"][h]["failures"], 0, h)
            self.assertEqual(run["stats"][h]["unreachable"], 0, h)
            if web_changed:
                self.assertGreater(run["stats"][h]["changed"], 0, h)
            else:
                self.assertEqual(run["stats"][h]["changed"], 0, h)
        # The host whose daemon is down fails at its first task, alone.
        self.assertEqual(run["stats"]["broken"]["failures"], 1)
        broken = task_results(run, "Daemon facts")["broken"]
        self.assertEqual(broken["rc"], 0)  # orvaControl ends a failed action with 0 ...
        self.assertIn("SOAP Couldn't connect to host", broken["msg"])  # ... and its message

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
            self.assertFalse(os.path.exists(os.path.join(self.fleet.state(h), "tmp", "OrvantideDiag.tgz")))

    def test_2_apply_collect_and_fleet_summary(self):
        p, run = playbook()
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertRecap(run, web_changed=True)
        self.assertNoSecret(p.stdout + p.stderr, "the output")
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
            with tarfile.open(os.path.join(WORK, "archives", h + ".tgz")) as t:
                self.assertIn("manifest.json", [os.path.basename(n) for n in t.getnames()])
        self.assertFalse(os.path.exists(os.path.join(WORK, "archives", "broken.tgz")))
        fleet_view = task_results(run, "Fleet summary of the archives fetched in this run")["web1"]
        self.assertIn(fleet_view["rc"], (0, 1), fleet_view["stdout"] + fleet_view["stderr"])
        for h in WEB:
            self.assertIn(h, fleet_view["stdout"])
        self.assertNotIn("broken", fleet_view["stdout"])

    def test_3_second_run_changes_nothing(self):
        p, run = playbook("--skip-tags", "collect")
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertRecap(run, web_changed=False)
        for h in WEB:
            facts = task_results(run, "Daemon facts")[h]["ansible_facts"]["orvadaemon"]
            self.assertEqual(facts["version"], VERSION)
            self.assertEqual(facts["users"], ["admin", "operator"])
            self.assertLessEqual(abs(facts["clock_skew_seconds"]), 2)
            self.assertEqual(facts["data_stores"], {"kra": "kra: 0 records", "daemondata": "daemondata: 0 records"})

    def test_4_login_failure_carries_exit_status(self):
        env = fleet.ansible_env(WORK)
        p = subprocess.run(["ansible", "-i", os.path.join(WORK, "inventory"),
                            "--vault-password-file", os.path.join(WORK, "vault-pass"), "web1", "-m",
                            "orvantide.tools.orva_user", "-a", "name=x password=y control_password=wrong"],
                           env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual(p.returncode, 2, p.stdout)
        self.assertIn('"rc": 85', p.stdout)
        self.assertIn("control login failed", p.stdout)
        self.assertNotIn("wrong", p.stdout.replace("control login failed", ""))

    def test_5_failed_collection_is_reported_without_the_password(self):
        env = fleet.ansible_env(WORK)
        p = subprocess.run(["ansible", "-i", os.path.join(WORK, "inventory"),
                            "--vault-password-file", os.path.join(WORK, "vault-pass"), "web2",
                            "-m", "ansible.builtin.include_role", "-a", "name=orvantide.tools.sitediag_collect",
                            "-e", "sitediag_collect_program=/bin/false",
                            "-e", "sitediag_collect_dest=" + os.path.join(WORK, "archives-failed")],
                           env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual(p.returncode, 2, p.stdout)
        self.assertIn("sitediag ended with status 1", p.stdout)
        self.assertNoSecret(p.stdout + p.stderr, "the output")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
