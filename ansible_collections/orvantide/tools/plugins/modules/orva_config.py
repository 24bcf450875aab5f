#!/usr/bin/python
# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: orva_config
short_description: Set settings of orvadaemon's configuration file
description:
  - Sets named settings of C(/etc/orvantide/RelayHarbourd.conf) through the
    installed C(orvaControl). It reads them with C(--ReadConfig), then lets
    C(orvaControl) check every value and say whether the file would change
    (C(--WriteConfig --DryRun)), and writes (C(--WriteConfig)) only then.
  - A value C(orvaControl) refuses fails the task with its one-line message
    as C(msg) (for example C(--DParamDaemonPort invalid value)), its result
    code as C(code) and its exit status as C(rc); nothing is written.
  - Settings left out stay as they are. C(orvaControl) rewrites the whole
    file from its values, so C(workDir) is set to C(/etc/orvantide/) by any
    write; a file that lacks it is written (and the task changed) even when
    every setting asked for is already in place.
  - The proxy password never shows in a diff, a result, a log or a command line.
  - Logs in as the control user C(admin); C(orvaControl) allows the
    configuration actions to that user only.
version_added: "4.0.0"
options:
  backlog:
    description: Listen backlog (C(backlog)).
    type: int
  log_level:
    description: Daemon log level (C(logLevel)), 0 to 999.
    type: int
  log_max:
    description: Daemon log size limit in kB (C(logMax)).
    type: int
  log_queue_length:
    description: Daemon log queue length (C(logQLen)).
    type: int
  io_threads_min:
    description: Minimum of I/O threads (C(ioMin)).
    type: int
  io_threads_max:
    description: Maximum of I/O threads (C(ioMax)).
    type: int
  work_threads_min:
    description: Minimum of worker threads (C(workMin)).
    type: int
  work_threads_max:
    description: Maximum of worker threads (C(workMax)).
    type: int
  daemon_port:
    description: The daemon's service port (C(daemonPort)).
    type: str
  proxy_ip:
    description: Proxy address (C(proxyIP)).
    type: str
  proxy_port:
    description: Proxy port (C(proxyPort)).
    type: str
  proxy_user:
    description: Proxy user (C(proxyUser)).
    type: str
  proxy_password:
    description:
      - Proxy password (C(proxyPass)); never shown.
      - Passed to C(orvaControl) on its standard input (C(--DaemonProxyPassFile -),
        the line after the control password), never on its command line, so it
        cannot hold a line feed.
    type: str
extends_documentation_fragment:
  - orvantide.tools.orva_control
attributes:
  check_mode:
    description: Can run in check mode and return what would change.
    support: full
    details: Reads and checks with C(orvaControl), never writes; the result says what a write would change.
  diff_mode:
    description: Will return details on what has changed (or possibly needs changing in check mode), when in diff mode.
    support: full
    details: Shows the settings that change, the proxy password as hidden.
author: orvantide administration tools team (!UNKNOWN)
'''

EXAMPLES = r'''
- name: Daemon log level 3, proxy set
  orvantide.tools.orva_config:
    control_password: "{{ vault_orva_control_password }}"
    log_level: 3
    proxy_ip: 10.0.0.8
    proxy_port: "3128"
    proxy_user: relay
    proxy_password: "{{ vault_orva_proxy_password }}"
'''

RETURN = r'''
changed_fields:
  description:
    - Names of the options whose value differed (and was written unless in
      check mode); C(proxy_password) when writing it changes the file.
  returned: success
  type: list
  elements: str
  sample: [backlog, proxy_password]
config:
  description: The requested settings after the run (the proxy password left out).
  returned: success
  type: dict
  sample: {"backlog": 1500, "log_level": 3}
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.orvantide.tools.plugins.module_utils import orva_control

# Module option: (orvaControl option, which also names the setting in
# ReadConfig's result; argument type). orvaControl checks the values.
SETTINGS = {
    "backlog": ("DaemonBackLog", "int"),
    "log_level": ("DaemonLogLevel", "int"),
    "log_max": ("DaemonMaxLog", "int"),
    "log_queue_length": ("DaemonLogQLen", "int"),
    "io_threads_min": ("IOThMin", "int"),
    "io_threads_max": ("IOThMax", "int"),
    "work_threads_min": ("WorkThMin", "int"),
    "work_threads_max": ("WorkThMax", "int"),
    "daemon_port": ("DaemonPort", "str"),
    "proxy_ip": ("DaemonProxyIP", "str"),
    "proxy_port": ("DaemonProxyPort", "str"),
    "proxy_user": ("DaemonProxyUser", "str"),
    "proxy_password": ("DaemonProxyPass", "str"),
}
# Read back only as "present" or "absent"; written from standard input.
SECRET = "proxy_password"


def write_options(wanted):
    """(argument words, passwords for orva_control.run) that set wanted,
    {option: value}; the proxy password on standard input only."""
    words, passwords = [], {}
    for name in sorted(wanted):
        option = SETTINGS[name][0]
        if name == SECRET:
            passwords[option + "File"] = (name, wanted[name])
        else:
            words += ["--" + option, str(wanted[name])]
    return words, passwords


def differing(settings, wanted):
    """The options of wanted, but the secret, whose value differs from
    ReadConfig's settings (numbers and texts compared as orvaControl writes
    them)."""
    def text(value):
        return None if value is None else str(value)
    return sorted(n for n in wanted if n != SECRET and text(settings.get(SETTINGS[n][0])) != text(wanted[n]))


def shown(name, value):
    return "(hidden)" if name == SECRET else value


def write(module, wanted, dry_run):
    words, passwords = write_options(wanted)
    if dry_run:
        words.append("--DryRun")
    result = orva_control.run(module, "WriteConfig", *words, **passwords)
    if not isinstance(result, dict) or not isinstance(result.get("changed"), bool):
        module.fail_json(msg="orvaControl --WriteConfig gave no result of the change", code=None, rc=0)
    if not dry_run and result["changed"] and result.get("written") is not True:
        module.fail_json(msg="orvaControl --WriteConfig changed the settings but did not write the file",
                         code=None, rc=0)
    return result


def main():
    options = dict((name, dict(type=SETTINGS[name][1], no_log=(name == SECRET))) for name in SETTINGS)
    options.update(orva_control.CONTROL_ARGS)
    module = AnsibleModule(argument_spec=options, supports_check_mode=True)

    wanted = dict((n, module.params[n]) for n in SETTINGS if module.params[n] is not None)
    if SECRET in wanted:
        fault = orva_control.line_fault(SECRET, wanted[SECRET])
        if fault:
            module.fail_json(msg=fault)

    read = orva_control.run(module, "ReadConfig")
    settings = read.get("settings") or {} if isinstance(read, dict) else {}
    # Every value through orvaControl's checks before anything is written;
    # whether the file changes is its word, the proxy password included.
    changed = bool(wanted) and write(module, wanted, dry_run=True)["changed"]
    fields = differing(settings, wanted)
    if SECRET in wanted and changed and (not fields or write(module, {SECRET: wanted[SECRET]}, dry_run=True)["changed"]):
        fields = sorted(fields + [SECRET])

    result = dict(changed=changed, changed_fields=fields,
                  config=dict((n, v) for n, v in wanted.items() if n != SECRET))
    if module._diff:
        before = dict((n, settings.get(SETTINGS[n][0])) for n in fields)
        if SECRET in fields:
            before[SECRET] = "(set, hidden)" if settings.get(SETTINGS[SECRET][0]) == "present" else "(not set)"
        result["diff"] = dict(
            before_header="RelayHarbourd.conf", after_header="RelayHarbourd.conf",
            before="".join("%s: %s\n" % (n, before[n]) for n in fields),
            after="".join("%s: %s\n" % (n, "(changed, hidden)" if n == SECRET else wanted[n]) for n in fields))
    if changed and not module.check_mode:
        write(module, wanted, dry_run=False)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
