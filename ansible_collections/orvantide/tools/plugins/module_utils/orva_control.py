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


# The password options that read standard input ("-"), in the order
# orvaControl reads their lines: one line each, so that every password
# travels through the one pipe and none on a command line.
PASSWORD_FILES = ("ControlPasswordFile", "AddUserPassFile", "DaemonProxyPassFile")


def line_fault(parameter, value):
    """Why a password cannot reach orvaControl as one line of its standard
    input, or None. Names the parameter, never the value."""
    if "\n" in value:
        return "%s: a password cannot hold a line feed (orvaControl reads it as one line)" % parameter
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


def run(module, action, *params, **passwords):
    """Runs one action. Every password goes to orvaControl on its standard
    input (--ControlPasswordFile -, then the others of PASSWORD_FILES that
    passwords names, as option=(parameter, value)), never on its command
    line, where any local user could read it in /proc while the process
    starts. Returns (rc, stdout, stderr)."""
    p = module.params
    passwords["ControlPasswordFile"] = ("control_password", p["control_password"])
    try:
        words, data = password_input(passwords)
    except ValueError as e:
        module.fail_json(msg=str(e))
    argv = [p["orva_control"], "--ControlUsername", p["control_username"],
            "--ControlDaemonIP", p["control_address"]]
    argv += words + list(params)
    argv.append("--" + action)
    # run_command ends the data with a newline: the last line orvaControl reads.
    return module.run_command(argv, data=data, binary_data=False,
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
