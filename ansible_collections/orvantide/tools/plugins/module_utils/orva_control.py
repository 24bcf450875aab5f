# -*- coding: utf-8 -*-
# Runs the installed orvaControl for the modules of this collection. The
# modules never speak the daemon's protocol themselves: orvaControl does.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

ORVA_CONTROL = "/etc/orvantide/bin/orvaControl"

# The options every module takes, for argument_spec.
CONTROL_ARGS = dict(
    control_username=dict(type="str", default="admin"),
    control_password=dict(type="str", required=True, no_log=True),
    control_address=dict(type="str", default="127.0.0.1"),
    orva_control=dict(type="path", default=ORVA_CONTROL),
)

# Exit statuses orvaControl ends with before any action ran.
_EARLY_EXIT = {
    1: "refused its command line (usage)",
    85: "control login failed (user or password)",
}


def run(module, action, *params):
    """Runs one action. The control password goes to orvaControl on its
    standard input (--ControlPasswordFile -, the first line), never on its
    command line, where any local user could read it in /proc while the
    process starts. Returns (rc, stdout, stderr)."""
    p = module.params
    argv = [p["orva_control"],
            "--ControlUsername", p["control_username"],
            "--ControlPasswordFile", "-",
            "--ControlDaemonIP", p["control_address"]]
    argv += list(params)
    argv.append("--" + action)
    # run_command ends the data with a newline: the line orvaControl reads.
    return module.run_command(argv, data=p["control_password"], binary_data=False,
                              environ_update=dict(LC_ALL="C"), check_rc=False)


def fail(module, action, rc, out, err, show_output=True, **extra):
    """Ends the module with orvaControl's exit status and message. An action
    that fails inside orvaControl still ends with status 0 and its message on
    standard output."""
    # On standard error the first line names the fault; the usage text follows.
    text = (out if show_output else "").strip() or err.strip().split("\n")[0]
    if rc in _EARLY_EXIT and not out.strip():
        text = "%s (%s)" % (text, _EARLY_EXIT[rc]) if text else _EARLY_EXIT[rc]
    msg = "orvaControl --%s failed (exit status %d): %s" % (action, rc, text or "no output")
    module.fail_json(msg=msg, rc=rc, stdout=out if show_output else "", stderr=err, **extra)


def looks_like_failure(out):
    """orvaControl prints a failed request as one line of text (a result
    message, always several words), where a name list is names one per line."""
    lines = out.rstrip("\n").split("\n")
    return len(lines) == 1 and " " in lines[0].strip()


def user_list(module):
    """The daemon's control users (ListUsers); fails the module when the
    request fails."""
    rc, out, err = run(module, "ListUsers")
    if rc != 0 or looks_like_failure(out):
        fail(module, "ListUsers", rc, out, err)
    return [line for line in out.rstrip("\n").split("\n") if line]


def xml_text_fault(value):
    """Why orvaControl would refuse value as the text of a setting, or None:
    it must be valid UTF-8 made of characters XML 1.0 can hold (tab, LF, CR
    and the printable ranges), or the file it writes no longer parses. Names
    the character's position, never the value (it may be a password)."""
    try:
        value.encode("utf-8")
    except UnicodeEncodeError as e:  # lone surrogates: bytes that were not UTF-8
        return "not valid UTF-8 at character %d" % (e.start + 1)
    for i, ch in enumerate(value):
        c = ord(ch)
        if not (c in (0x9, 0xA, 0xD) or 0x20 <= c <= 0xD7FF or 0xE000 <= c <= 0xFFFD or c >= 0x10000):
            return "character U+%04X at character %d is not allowed in XML" % (c, i + 1)
    return None
