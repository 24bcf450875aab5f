# -*- coding: utf-8 -*-
# Runs the installed orvaControl for the modules of this collection. The
# modules never speak the daemon's protocol themselves: orvaControl does,
# and every run asks for its machine form (--json), so that an outcome is
# read from its reply and never guessed from the shape of a sentence.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json

ORVA_CONTROL = "/etc/orvantide/bin/orvaControl"

# The options every module takes, for argument_spec: the one home of their
# defaults. The doc fragment orvantide.tools.orva_control states them, and
# the unit tests check that both agree.
CONTROL_ARGS = dict(
    control_username=dict(type="str", default="admin"),
    control_password=dict(type="str", required=True, no_log=True),
    control_address=dict(type="str", default="127.0.0.1"),
    orva_control=dict(type="path", default=ORVA_CONTROL),
)

# The password options that read standard input ("-"), in the order
# orvaControl reads their lines: one line each, so that every password
# travels through the one pipe and none on a command line.
PASSWORD_FILES = ("ControlPasswordFile", "AddUserPassFile", "DaemonProxyPassFile")

# What str.splitlines() breaks a line at: a user name holding one would
# split into two in the daemon's list of names, one per line.
LINE_BREAKS = "\n\r\v\f\x1c\x1d\x1e\x85\u2028\u2029"


def line_fault(parameter, value):
    """Why a password cannot reach orvaControl as one line of its standard
    input, or None. Names the parameter, never the value."""
    if "\n" in value:
        return "%s: a password cannot hold a line feed (orvaControl reads it as one line)" % parameter
    return None


def name_fault(parameter, value):
    """Why a user name cannot be told apart in the daemon's list of names
    (one per line), or cannot reach orvaControl as one argument, or None."""
    if any(c in value for c in LINE_BREAKS):
        return "%s: a user name cannot hold a line break (the daemon lists names one per line)" % parameter
    if "\0" in value:
        return "%s: a user name cannot hold a NUL character" % parameter
    return None


def password_input(passwords):
    """The options and the standard input that hand passwords over:
    passwords maps a password file option (PASSWORD_FILES) to (parameter,
    value). Returns (argument words, data without its last newline); raises
    ValueError with line_fault's text."""
    words, lines = [], []
    for option in PASSWORD_FILES:
        if option not in passwords:
            continue
        parameter, value = passwords[option]
        fault = line_fault(parameter, value)
        if fault:
            raise ValueError(fault)
        words += ["--" + option, "-"]
        lines.append(value)
    return words, "\n".join(lines)


def first_line(text):
    for line in (text or "").split("\n"):
        if line.strip():
            return line.strip()
    return ""


def reply(action, rc, out, err):
    """orvaControl's --json reply read: (result, None) when the action
    succeeded, else (None, failure), failure being fail_json's arguments:
    msg (orvaControl's one-line message), code (its result code, None
    without a reply) and rc (its exit status). Pure, for the tests."""
    try:
        doc = json.loads(out)
    except ValueError:
        doc = None
    if not isinstance(doc, dict) or not isinstance(doc.get("ok"), bool) or "code" not in doc:
        # Not one JSON document: an orvaControl without --json, or one that
        # ended before it could answer. Its standard error names the cause.
        why = first_line(err) or "no output"
        return None, dict(msg="orvaControl --%s gave no JSON reply (exit status %d): %s" % (action, rc, why),
                          code=None, rc=rc)
    if doc["ok"] and rc == 0:
        return doc.get("result"), None
    message = doc.get("message") or first_line(err)
    if not message:
        message = "orvaControl --%s failed (exit status %d, code %s)" % (action, rc, doc["code"])
    return None, dict(msg=message, code=doc["code"], rc=rc)


def run(module, action, *params, **passwords):
    """Runs one action with --json and returns its result; a failure ends
    the module with orvaControl's message, result code and exit status.
    Every password goes to orvaControl on its standard input
    (--ControlPasswordFile -, then the others of PASSWORD_FILES that
    passwords names, as option=(parameter, value)), never on its command
    line, where any local user could read it in /proc while the process
    starts."""
    p = module.params
    passwords["ControlPasswordFile"] = ("control_password", p["control_password"])
    try:
        words, data = password_input(passwords)
    except ValueError as e:
        module.fail_json(msg=str(e))
    argv = [p["orva_control"], "--json", "--ControlUsername", p["control_username"],
            "--ControlDaemonIP", p["control_address"]]
    argv += words + list(params)
    argv.append("--" + action)
    # run_command ends the data with a newline: the last line orvaControl reads.
    rc, out, err = module.run_command(argv, data=data, binary_data=False,
                                      environ_update=dict(LC_ALL="C"), check_rc=False)
    result, failure = reply(action, rc, out, err)
    if failure:
        module.fail_json(**failure)
    return result


def user_list(module):
    """The daemon's control users, in its order (ListUsers)."""
    users = run(module, "ListUsers")
    if not isinstance(users, list):
        module.fail_json(msg="orvaControl --ListUsers gave no list of names", code=None, rc=0)
    return users
