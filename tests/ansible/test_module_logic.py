"""The collection's modules without a host (pytest): how orvaControl's
--json reply is read (a failure is never data), that the passwords go on
standard input, one line each in orvaControl's order, and never into the
argument list, which user names are refused before anything runs, how
orva_config maps its options and checks values through orvaControl before a
write, that the documented defaults are those of the modules' argument table, and the fleet
summary's rows for hosts not collected."""
import json
import os
import re
import subprocess
import sys

import pytest
import yaml

sys.dont_write_bytecode = True  # nothing written into the source tree
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, TOP)
from ansible_collections.orvantide.tools.plugins.doc_fragments import orva_control as fragment  # noqa: E402
from ansible_collections.orvantide.tools.plugins.module_utils import orva_control  # noqa: E402
from ansible_collections.orvantide.tools.plugins.modules import orva_config  # noqa: E402
from ansible_collections.orvantide.tools.plugins.modules import orva_info  # noqa: E402
from ansible_collections.orvantide.tools.plugins.modules import orva_user  # noqa: E402
from ansible_collections.orvantide.tools.plugins.modules import sitediag_fleet  # noqa: E402

FAILED = 3  # some status of a failed action: the modules decide by "ok" and status != 0


class Failed(Exception):
    pass


class Done(Exception):
    pass


def answer(result=None, ok=True, code=0, message="", rc=None):
    """orvaControl's --json reply as run_command returns it."""
    doc = dict(schema=1, action="X", ok=ok, code=code, message=message, result=result if ok else None)
    return (0 if ok else FAILED) if rc is None else rc, json.dumps(doc) + "\n", ""


class FakeModule:
    """run_command answers with each of answers in turn, keeping every
    call's argv and data; exit_json and fail_json raise."""

    def __init__(self, *answers, **params):
        self.answers, self.calls, self.inputs = list(answers), [], []
        self.done = self.failure = None
        self.check_mode, self._diff = False, False
        self.params = dict(control_username="admin", control_password="pw", control_address="127.0.0.1",
                           orva_control="/etc/orvantide/bin/orvaControl")
        self.params.update(params)

    def run_command(self, argv, **kw):
        self.calls.append(argv)
        self.inputs.append(kw.get("data"))
        return self.answers.pop(0)

    def get_bin_path(self, name):
        return None

    def exit_json(self, **kw):
        self.done = kw
        raise Done()

    def fail_json(self, **kw):
        self.failure = kw
        raise Failed(kw["msg"])

    def actions(self):
        return [argv[-1] for argv in self.calls]


def main_of(module, fake, monkeypatch):
    """Runs module.main() against fake; returns how it ended (Done or Failed)."""
    monkeypatch.setattr(module, "AnsibleModule", lambda **kw: fake)
    try:
        module.main()
    except (Done, Failed) as e:
        return type(e)
    raise AssertionError("main() neither exited nor failed")


# --- orvaControl's reply ---------------------------------------------------

@pytest.mark.parametrize("rc, out, err, result, failure", [
    (0, '{"ok": true, "code": 0, "message": "", "result": ["admin", "bob smith"]}\n', "",
     ["admin", "bob smith"], None),
    (0, '{"ok": true, "code": 0, "message": "", "result": null}\n', "", None, None),
    # A failed action: its message, code and status, never its text as data.
    (FAILED, '{"ok": false, "code": -5120, "message": "Daemon invalid db table", "result": null}\n', "",
     None, dict(msg="Daemon invalid db table", code=-5120, rc=FAILED)),
    (85, '{"ok": false, "code": -5035, "message": "Daemon user authentication failed", "result": null}\n', "",
     None, dict(msg="Daemon user authentication failed", code=-5035, rc=85)),
    # A refused command line: the one line, never the usage on stderr.
    (1, '{"ok": false, "code": -5001, "message": "--DParamDaemonPort invalid value", "result": null}\n',
     "--DParamDaemonPort invalid value\nusage:\n  orvaControl ...\n",
     None, dict(msg="--DParamDaemonPort invalid value", code=-5001, rc=1)),
    # ok and a status other than 0 contradict: a failure.
    (FAILED, '{"ok": true, "code": 0, "message": "", "result": "x"}\n', "orvaControl: lost\n",
     None, dict(msg="orvaControl: lost", code=0, rc=FAILED)),
    (FAILED, '{"ok": false, "code": -1, "message": "", "result": null}\n', "",
     None, dict(msg="orvaControl --A failed (exit status 3, code -1)", code=-1, rc=FAILED)),
    # Not one JSON document: stderr's first line says why.
    (0, "Daemon invalid db table\n", "", None,
     dict(msg="orvaControl --A gave no JSON reply (exit status 0): no output", code=None, rc=0)),
    (1, "", "\n--json unknown option\nusage: ...\n", None,
     dict(msg="orvaControl --A gave no JSON reply (exit status 1): --json unknown option", code=None, rc=1)),
    (0, '{"ok": true}\n{"ok": true}\n', "", None,
     dict(msg="orvaControl --A gave no JSON reply (exit status 0): no output", code=None, rc=0)),
    (0, '["admin"]\n', "", None,
     dict(msg="orvaControl --A gave no JSON reply (exit status 0): no output", code=None, rc=0)),
    (74, '{"ok": "yes", "code": 0}\n', "orvaControl: stdout lost\n", None,
     dict(msg="orvaControl --A gave no JSON reply (exit status 74): orvaControl: stdout lost", code=None, rc=74)),
])
def test_reply(rc, out, err, result, failure):
    assert orva_control.reply("A", rc, out, err) == (result, failure)


def test_run_asks_for_json_and_fails_with_the_reply():
    m = FakeModule(answer("orvadaemon 4"))
    assert orva_control.run(m, "GetDaemonVersion") == "orvadaemon 4"
    assert m.calls[0][:2] == ["/etc/orvantide/bin/orvaControl", "--json"]
    assert m.calls[0][-1] == "--GetDaemonVersion"
    m = FakeModule(answer(ok=False, code=-5120, message="Daemon invalid db table"))
    with pytest.raises(Failed):
        orva_control.run(m, "GetDBInfo", "--DBType", "bogus")
    assert m.failure == dict(msg="Daemon invalid db table", code=-5120, rc=FAILED)


# --- passwords and names ---------------------------------------------------

# Values a password may take that must stay one value each.
AWKWARD = ("pw", "--ReadConfig", "a=b --x", "p\u00e4ss w\u00f6rd\u20ac", "<&>\"'", "-", "a\rb")


@pytest.mark.parametrize("pw", AWKWARD)
def test_passwords_on_stdin_one_line_each_in_orva_control_order(pw):
    m = FakeModule(answer({"user": "u"}), control_password="c " + pw)
    orva_control.run(m, "AddUser", "--AddUserName", "u",
                     DaemonProxyPassFile=("proxy_password", "p " + pw), AddUserPassFile=("password", "u " + pw))
    argv = m.calls[0]
    assert not any(w + " " + pw in a for a in argv for w in "cup"), argv
    opts = [a for a in argv if a.endswith("PassFile") or a.endswith("PasswordFile")]
    assert opts == ["--ControlPasswordFile", "--AddUserPassFile", "--DaemonProxyPassFile"]
    assert all(argv[argv.index(o) + 1] == "-" for o in opts)
    assert m.inputs[0] == "c %s\nu %s\np %s" % (pw, pw, pw)  # run_command adds the last newline


@pytest.mark.parametrize("passwords, parameter", [
    (dict(), "control_password"),
    (dict(AddUserPassFile=("password", "a\nb")), "password"),
    (dict(DaemonProxyPassFile=("proxy_password", "x\n")), "proxy_password"),
])
def test_a_line_feed_in_a_password_is_refused_before_anything_runs(passwords, parameter):
    m = FakeModule(control_password="pw" if passwords else "a\nb")
    with pytest.raises(Failed):
        orva_control.run(m, "WriteConfig", **passwords)
    assert m.calls == []
    assert m.failure["msg"] == "%s: a password cannot hold a line feed (orvaControl reads it as one line)" % parameter


@pytest.mark.parametrize("name, refused", [
    ("operator", False), ("bob smith", False), (" lead and trail ", False), ("tab\there", False),
    ("b\u00f6b", False), ("a" * 60, False),  # the daemon judges lengths
    ("bob\n", True), ("\nbob", True), ("a\rb", True), ("a\r\nb", True), ("a\vb", True), ("a\fb", True),
    ("a\x85b", True), ("a\u2028b", True), ("a\u2029b", True), ("a\x1eb", True), ("a\0b", True),
])
def test_user_names(name, refused):
    assert (orva_control.name_fault("name", name) is not None) == refused


# --- orva_user ---------------------------------------------------------------

def test_orva_user_adds_a_name_with_blanks_with_its_password_on_stdin(monkeypatch):
    m = FakeModule(answer(["admin"]), answer({"user": "bob smith"}),
                   name="bob smith", password="--AddUserPass=x", state="present")
    assert main_of(orva_user, m, monkeypatch) is Done
    assert m.actions() == ["--ListUsers", "--AddUser"]
    add = m.calls[1]
    assert add[add.index("--AddUserName") + 1] == "bob smith"
    assert "--AddUserPass=x" not in add
    assert m.inputs[1] == "pw\n--AddUserPass=x"
    assert m.done == dict(changed=True, users=["admin", "bob smith"])


@pytest.mark.parametrize("listed, state, check_mode, actions, changed", [
    (["admin", "bob smith"], "present", False, ["--ListUsers"], False),
    (["admin"], "absent", False, ["--ListUsers"], False),
    (["admin", "bob smith"], "absent", False, ["--ListUsers", "--DeleteUser"], True),
    (["admin"], "present", True, ["--ListUsers"], True),
    (["admin", "bob smith"], "absent", True, ["--ListUsers"], True),
    # "bob" is not "bob smith": names are compared whole.
    (["admin", "bob"], "present", True, ["--ListUsers"], True),
])
def test_orva_user_changes_only_what_differs(monkeypatch, listed, state, check_mode, actions, changed):
    m = FakeModule(answer(listed), answer({"user": "bob smith"}), name="bob smith", password="pw2", state=state)
    m.check_mode = check_mode
    assert main_of(orva_user, m, monkeypatch) is Done
    assert m.actions() == actions
    assert m.done["changed"] == changed


@pytest.mark.parametrize("params, words", [
    (dict(name="bob\n", password="x", state="present"), "name: a user name cannot hold a line break"),
    (dict(name="bob\u2028", password="x", state="absent"), "name: a user name cannot hold a line break"),
    (dict(name="op", password="a\nb", state="present"), "password: a password cannot hold a line feed"),
])
def test_orva_user_refuses_before_anything_runs(monkeypatch, params, words):
    m = FakeModule(**params)
    assert main_of(orva_user, m, monkeypatch) is Failed
    assert m.calls == []
    assert m.failure["msg"].startswith(words)


@pytest.mark.parametrize("answers, failure", [
    ([answer(ok=False, code=-5032, message="Daemon unknown username")],
     dict(msg="Daemon unknown username", code=-5032, rc=FAILED)),
    ([answer(["admin"]), answer(ok=False, code=-5001, message="Daemon invalid parameters")],
     dict(msg="Daemon invalid parameters", code=-5001, rc=FAILED)),
    ([answer({"not": "a list"})], dict(msg="orvaControl --ListUsers gave no list of names", code=None, rc=0)),
])
def test_orva_user_failures(monkeypatch, answers, failure):
    m = FakeModule(*answers, name="bob smith", password="x", state="present")
    assert main_of(orva_user, m, monkeypatch) is Failed
    assert m.failure == failure


# --- orva_info ---------------------------------------------------------------

STAMP = dict(epoch=1797503160.25, text="Thu Dec 17 10:26:00 2026", skew_seconds=-0.012, skew_window_seconds=0.001)


def test_orva_info_returns_a_plain_key(monkeypatch):
    m = FakeModule(answer(STAMP), answer("orvadaemon 4"), answer(["admin", "bob smith"]),
                   answer(dict(store="kra", info={"text": "kra: 0 records"})), data_stores=["kra"])
    assert main_of(orva_info, m, monkeypatch) is Done
    assert m.done == dict(changed=False, orvadaemon=dict(
        version="orvadaemon 4", time=STAMP["text"], time_epoch=STAMP["epoch"], clock_skew_seconds=-0.012,
        clock_skew_window_seconds=0.001, users=["admin", "bob smith"],
        data_stores={"kra": {"text": "kra: 0 records"}}))


@pytest.mark.parametrize("fails_at", range(4))
def test_orva_info_fails_on_any_failed_request(monkeypatch, fails_at):
    answers = [answer(STAMP), answer("orvadaemon 4"), answer(["admin"]), answer(dict(store="kra", info={}))]
    answers[fails_at] = answer(ok=False, code=-5120, message="Daemon invalid db table")
    m = FakeModule(*answers, data_stores=["kra", "bogus"])
    assert main_of(orva_info, m, monkeypatch) is Failed
    assert m.failure == dict(msg="Daemon invalid db table", code=-5120, rc=FAILED)
    assert m.done is None


# --- orva_config -------------------------------------------------------------

def test_every_setting_is_an_orva_control_option():
    with open(os.path.join(TOP, "control/control_args.cc")) as f:
        table = f.read()
    for name, (option, _) in orva_config.SETTINGS.items():
        assert re.search(r'"%s"' % option, table), name
    assert '"DaemonProxyPassFile"' in table


def test_write_options_keep_the_proxy_password_off_the_command_line():
    words, passwords = orva_config.write_options(dict(backlog=1500, daemon_port="abc", proxy_password="s3cret"))
    assert words == ["--DaemonBackLog", "1500", "--DaemonPort", "abc"]
    assert passwords == {"DaemonProxyPassFile": ("proxy_password", "s3cret")}


@pytest.mark.parametrize("settings, wanted, differ", [
    (dict(DaemonBackLog=2000, DaemonPort="16700"), dict(backlog=2000, daemon_port="16700"), []),
    (dict(DaemonBackLog=2000), dict(backlog=1500), ["backlog"]),
    (dict(DaemonBackLog=None), dict(backlog=0), ["backlog"]),  # absent is not 0
    (dict(DaemonPort=16700), dict(daemon_port="16700"), []),  # compared as written
    (dict(DaemonProxyPass="present"), dict(proxy_password="present"), []),  # never from ReadConfig
    (dict(), dict(proxy_ip="10.0.0.9", log_level=3), ["log_level", "proxy_ip"]),
])
def test_differing(settings, wanted, differ):
    assert orva_config.differing(settings, wanted) == differ


def config_module(*answers, **wanted):
    params = dict((n, None) for n in orva_config.SETTINGS)
    params.update(wanted)
    return FakeModule(*answers, **params)


READ = answer(dict(daemon="running", settings=dict(DaemonBackLog=2000, DaemonLogLevel=0, DaemonPort="16700",
                                                     DaemonProxyPass="present")))


def dry(changed):
    return answer(dict(changed=changed, written=False))


@pytest.mark.parametrize("wanted, refusal", [
    (dict(daemon_port="abc"), "--DParamDaemonPort invalid value"),
    (dict(log_level=5000, backlog=1500), "--DParamLogLevel invalid value"),
    (dict(proxy_user="a\x01b"), "--DParamProxyUser invalid value"),
])
def test_orva_config_writes_nothing_orva_control_refuses(monkeypatch, wanted, refusal):
    m = config_module(READ, answer(ok=False, code=-5001, message=refusal, rc=1), **wanted)
    assert main_of(orva_config, m, monkeypatch) is Failed
    assert m.failure == dict(msg=refusal, code=-5001, rc=1)
    assert m.actions() == ["--ReadConfig", "--WriteConfig"]
    assert "--DryRun" in m.calls[1]


@pytest.mark.parametrize("check_mode, would_change, writes", [
    (False, True, True), (True, True, False), (False, False, False), (True, False, False)])
def test_orva_config_writes_only_after_a_dry_run_that_changes(monkeypatch, check_mode, would_change, writes):
    answers = [READ, dry(would_change)] + ([answer(dict(changed=True, written=True))] if writes else [])
    m = config_module(*answers, backlog=1500, daemon_port="16700")
    m.check_mode = check_mode
    assert main_of(orva_config, m, monkeypatch) is Done
    assert len(m.calls) == len(answers)
    dry_run = m.calls[1]
    assert dry_run[-2:] == ["--DryRun", "--WriteConfig"]
    if writes:
        assert m.calls[2] == dry_run[:-2] + ["--WriteConfig"]  # the same options as checked
    assert m.done["changed"] == would_change
    assert m.done["changed_fields"] == ["backlog"]


def test_orva_config_proxy_password_changes_and_diff(monkeypatch):
    m = config_module(READ, dry(True), dry(True), answer(dict(changed=True, written=True)),
                      backlog=1500, proxy_password="n=<--w")
    m._diff = True
    assert main_of(orva_config, m, monkeypatch) is Done
    assert m.done["changed_fields"] == ["backlog", "proxy_password"]
    assert m.done["diff"]["before"] == "backlog: 2000\nproxy_password: (set, hidden)\n"
    assert m.done["diff"]["after"] == "backlog: 1500\nproxy_password: (changed, hidden)\n"
    assert "n=<--w" not in str(m.done) + str(m.calls)
    assert m.inputs[3] == "pw\nn=<--w"
    # Writing the proxy password alone would not change the file: it is in place.
    m = config_module(READ, dry(True), dry(False), answer(dict(changed=True, written=True)),
                      backlog=1500, proxy_password="same")
    assert main_of(orva_config, m, monkeypatch) is Done
    assert m.done["changed_fields"] == ["backlog"]


def test_orva_config_fails_when_the_write_is_not_confirmed(monkeypatch):
    for written in (answer(dict(changed=True, written=False)), answer({})):
        m = config_module(READ, dry(True), written, backlog=1500)
        assert main_of(orva_config, m, monkeypatch) is Failed
        assert m.done is None

def test_orva_config_refuses_a_proxy_password_with_a_line_feed_before_anything_runs(monkeypatch):
    m = config_module(proxy_password="a\nb")
    assert main_of(orva_config, m, monkeypatch) is Failed
    assert m.calls == []
    assert m.failure["msg"].startswith("proxy_password: a password cannot hold a line feed")


# --- documentation -----------------------------------------------------------

def test_the_fragment_states_the_argument_spec():
    documented = yaml.safe_load(fragment.ModuleDocFragment.DOCUMENTATION)["options"]
    assert sorted(documented) == sorted(orva_control.CONTROL_ARGS)
    for name, option in orva_control.CONTROL_ARGS.items():
        assert documented[name].get("default") == option.get("default"), name
        assert documented[name]["type"] == option["type"], name
        assert bool(documented[name].get("required")) == bool(option.get("required")), name


# --- sitediag_fleet ----------------------------------------------------------

def test_every_targeted_host_is_a_row_or_an_archive(tmp_path):
    dest = str(tmp_path)
    for h in ("web1", "web2", "down"):
        open(os.path.join(dest, h + ".tgz"), "w").close()
    hosts = ["web1", "web2", "down", "bare", "gone", "lost", "nofetch"]
    outcomes = {"web1": {"archive": True, "problem": ""},
                "web2": {"archive": "True", "problem": ""},
                "down": {"archive": True, "problem": "sitediag ended with status 3 (the archive "
                         "was written and is fetched):\nsitediag: orvadaemon is not running"},
                "bare": {"archive": "False", "problem": "sitediag could not run: [Errno 2] No such file"},
                "gone": None,
                "lost": {"archive": True, "problem": ""},
                "nofetch": {"archive": False, "problem": ""}}
    archives, problems = sitediag_fleet.sort_hosts(hosts, outcomes, dest)
    assert archives == [os.path.join(dest, h + ".tgz") for h in ("web1", "web2", "down")]
    assert sorted(problems) == ["bare", "down", "gone", "lost", "nofetch"]
    assert problems["down"] == ("sitediag ended with status 3 (the archive was written and "
                                "is fetched): sitediag: orvadaemon is not running")
    assert "failed or was unreachable" in problems["gone"]
    assert "archive missing on the controller" in problems["lost"]
    lines = sitediag_fleet.head(hosts, archives, problems)
    assert lines[0] == "Hosts: 7 targeted, 3 collected, 5 not collected or failed: the fleet is not healthy"
    assert [line.split()[0] for line in lines[2:]] == ["down", "bare", "gone", "lost", "nofetch"]
    assert sitediag_fleet.head(["a"], ["a.tgz"], {}) == ["Hosts: 1 targeted, 1 collected"]


@pytest.mark.parametrize("reply, failure", [
    # sitediag-summary's 1 is the report; 2 with no view at all, or any
    # other status, is no summary and fails the task.
    ((1, "Fleet verdict: 1 archive: 1 critical\n", ""), None),
    ((2, "Fleet verdict: 2 archives: 1 unreadable\n", "sitediag-summary: b.tgz: not gzip\n"), None),
    ((2, "", "sitediag-summary: a.tgz: not gzip\n"), "ended with status 2: sitediag-summary: a.tgz"),
    ((137, "Fleet verdict", ""), "ended with status 137"),
])
def test_summary_status(monkeypatch, tmp_path, reply, failure):
    open(os.path.join(str(tmp_path), "a.tgz"), "w").close()
    m = FakeModule(reply)
    m.params = dict(summary="/bin/true", dest=str(tmp_path), hosts=["a"], outcomes={"a": {"archive": True, "problem": ""}})
    assert main_of(sitediag_fleet, m, monkeypatch) is (Failed if failure else Done)
    if failure:
        assert failure in m.failure["msg"]
    else:
        assert not m.done["healthy"]
        assert m.done["summary_rc"] == reply[0]
        assert reply[1].strip() in m.done["stdout_lines"]


@pytest.mark.parametrize("program", ["sitediag-summary", "/nonexistent/sitediag-summary"])
def test_missing_summary_program_fails(monkeypatch, program):
    m = FakeModule()
    m.params = dict(summary=program, dest="/nonexistent", hosts=["a"], outcomes={})
    assert main_of(sitediag_fleet, m, monkeypatch) is Failed
    assert "sitediag-summary not found on the controller" in m.failure["msg"]
    assert m.calls == []


# --- the role's documented variables ----------------------------------------

ROLE = os.path.join(TOP, "ansible_collections/orvantide/tools/roles/sitediag_collect")


def test_the_role_documents_its_defaults_and_ansible_doc_shows_them(tmp_path):
    with open(os.path.join(ROLE, "defaults/main.yml")) as f:
        defaults = yaml.safe_load(f)
    env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=TOP, ANSIBLE_HOME=str(tmp_path), ANSIBLE_NOCOLOR="1")
    p = subprocess.run(["ansible-doc", "-t", "role", "--json", "orvantide.tools.sitediag_collect"],
                       env=env, capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    options = json.loads(p.stdout)["orvantide.tools.sitediag_collect"]["entry_points"]["main"]["options"]
    assert sorted(options) == sorted(defaults)
    for name, value in defaults.items():
        assert options[name]["default"] == value, name
        assert options[name]["description"], name
    assert options["sitediag_collect_password"]["no_log"] is True

